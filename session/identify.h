// Remote identification: reads the remote's EMSI_DAT, accepts its addresses (claiming their
// busy flags), records its session words and descriptive data, and checks session passwords.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/timer.h"

namespace kolok {

class Log;
class SessionView;

// What identification needs of a per-system section.
struct SystemConfig {
    std::optional<std::string> password; // the session password; none: not protected
    std::vector<FIDOAddress> addresses;  // its own address list to present; empty: none
};

// One remote address of a session (an accepted address, a violating one, or the called one):
// the address, its per-system section when there is one, and what waits for it.
struct RemoteEntry {
    FIDOAddress address; // busyHeld: identification claimed its busy flag
    std::optional<SystemConfig> system;
    std::uint32_t mail = 0, files = 0; // bytes of mail and of other files waiting
};
using AddressList = std::vector<RemoteEntry>;

// The collaborators of identification: per-system table, busy flags, nodelist, outbound.
// The defaults know no systems, claim every flag and list no address.
class IdentSystems {
  public:
    virtual ~IdentSystems() = default;
    virtual std::optional<SystemConfig> findSystem(const FIDOAddress&) { return std::nullopt; }
    // Claims the address's busy flag (setting busyHeld); false when another program holds it.
    virtual bool claimBusy(FIDOAddress& a) {
        a.busyHeld = true;
        return true;
    }
    virtual void releaseBusy(FIDOAddress& a) { a.busyHeld = false; }
    virtual bool listed(const FIDOAddress&) { return false; }
    // Recomputes what waits for the entry (the outbound scan with its pop-up).
    virtual void scanEntry(RemoteEntry&) {}
};

// The remote's descriptive data from its EMSI_DAT.
struct RemoteIdent {
    std::optional<std::string> password;
    std::string productCode, name, version, serial;
    std::optional<std::string> system, city, sysop, phone, speed, flags;
    std::uint32_t time = 0, waitingTotal = 0, waitingMail = 0, waitingFiles = 0;
    bool timeSeen = false, totalSeen = false, trafSeen = false;
};

struct IdentOptions {
    FIDOAddress mainAddress; // default for incomplete remote addresses
    bool EMSIDebug = false;
    std::uint32_t heartbeatMs = 10000; // EMSI_HBT interval during long password checks
};

class EmsiIdent {
  public:
    EmsiIdent(Log& log, SessionView& view, IdentSystems& systems, IdentOptions options);

    // Sends EMSI_HBT while the answering side checks passwords (set by the handshake).
    std::function<void()> heartbeat;

    // Parses the remote's EMSI_DAT ("EMSI_DAT", length digits and data, without CRC).
    // list becomes none when the packet was rejected.
    void parseDat(std::optional<std::string>& password, const RemoteEntry* called, bool answering,
                  std::optional<AddressList>& list, std::uint32_t& remoteFlags,
                  std::string_view packet);
    void checkAddresses(const RemoteEntry* called, bool answering, AddressList& list,
                        std::string_view item);
    void checkPasswords(std::optional<std::string>& password, bool answering,
                        const std::optional<std::string>& received, AddressList& list);
    // Releases the busy flags identification claimed for the list's entries and drops it.
    void dropList(std::optional<AddressList>& list);
    // Releases what is left and forgets the session's remote data.
    void reset();

    const RemoteIdent& remote() const { return remote_; }
    bool passwordSession() const { return passwordSession_; }
    bool listed() const { return listed_; }
    // Addresses whose password did not match (answering side); none before the first mismatch.
    std::optional<AddressList>& violations() { return violations_; }

  private:
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void rejected(const char* message, std::string_view text, std::optional<AddressList>& list);
    void identificationLines(const AddressList& list);

    Log& log_;
    SessionView& view_;
    IdentSystems& systems_;
    IdentOptions options_;
    RemoteIdent remote_;
    bool passwordSession_ = false, listed_ = false;
    std::optional<AddressList> violations_;
};

// True when the list holds the address (zone, net, node and point).
bool addressListHas(const AddressList& list, const FIDOAddress& a);

} // namespace kolok
