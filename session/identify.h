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
#include "mailflow/outbound.h"
#include "mailflow/queue.h"

namespace kolok {

class Log;
class SessionView;

// The accepted (or violating) remote addresses of a session, in the order of the packet.
using AddressList = std::vector<QueueEntry>;

// Bytes waiting for an entry: mail (netmail packets) and everything else.
std::uint32_t entryMailTotal(const QueueEntry& e);
std::uint32_t entryFilesTotal(const QueueEntry& e);

// The collaborators of identification: the per-system table with the queue's scanner, and the
// busy flags of the outbound.
class IdentSystems {
  public:
    virtual ~IdentSystems() = default;
    // The entry of an address: its per-system configuration's copy, or an ad hoc one.
    virtual QueueEntry makeEntry(const FIDOAddress& a) = 0;
    // Claims the address's busy flag (setting busyHeld).
    virtual BusyClaim claimBusy(FIDOAddress& a) = 0;
    virtual void releaseBusy(FIDOAddress& a) = 0;
    // Recomputes what waits for the entry (the outbound scan with its pop-up).
    virtual void scanEntry(QueueEntry& e) = 0;
};

// The mailer's: entries and scans from the queue, busy flags in the outbound.
class QueueSystems : public IdentSystems {
  public:
    QueueSystems(Queue& queue, Outbound& outbound) : queue_(queue), outbound_(outbound) {}
    QueueEntry makeEntry(const FIDOAddress& a) override { return queue_.makeEntry(a); }
    BusyClaim claimBusy(FIDOAddress& a) override { return outbound_.claimBusy(a); }
    void releaseBusy(FIDOAddress& a) override { outbound_.releaseBusy(a); }
    void scanEntry(QueueEntry& e) override { queue_.scanEntry(e, true); }

  private:
    Queue& queue_;
    Outbound& outbound_;
};

// The remote's descriptive data from its EMSI_DAT.
struct RemoteIdent {
    std::optional<std::string> password;
    std::string productCode, name, version, serial;
    std::optional<std::string> system, city, sysop, phone, speed, flags;
    std::uint32_t time = 0, waitingTotal = 0, waitingMail = 0, waitingFiles = 0;
    bool timeSeen = false, totalSeen = false, trafSeen = false;
};

// Addresses taken from one remote's EMSI_DAT at most; the rest are logged as ignored.
inline constexpr std::size_t kEmsiAddressLimit = 100;

struct IdentOptions {
    FIDOAddress mainAddress;               // default for incomplete remote addresses
    std::vector<FIDOAddress> ownAddresses; // a remote presenting one of these is refused
    bool EMSIDebug = false;
    std::uint32_t heartbeatMs = 10000;   // EMSI_HBT interval during long password checks
    const Clock* clock = &systemClock(); // the heartbeat's
};

class EmsiIdent {
  public:
    EmsiIdent(Log& log, SessionView& view, IdentSystems& systems, IdentOptions options);

    // Sends EMSI_HBT while the answering side checks passwords (set by the handshake).
    std::function<void()> heartbeat;

    // Parses the remote's EMSI_DAT ("EMSI_DAT", length digits and data, without CRC).
    // list becomes none when the packet was rejected.
    void parseDat(std::optional<std::string>& password, const QueueEntry* called, bool answering,
                  std::optional<AddressList>& list, std::uint32_t& remoteFlags,
                  std::string_view packet);
    void checkAddresses(const QueueEntry* called, bool answering, AddressList& list,
                        std::string_view item);
    void checkPasswords(std::optional<std::string>& password, bool answering,
                        const std::optional<std::string>& received, AddressList& list);
    // The same with the received password judged by matches (own password -> true when the
    // remote showed it), for an exchange that does not send the password itself.
    void checkPasswords(std::optional<std::string>& password, bool answering, AddressList& list,
                        const std::function<bool(const std::string& own)>& matches);
    // Addresses the last checkAddresses passed over because another line holds them.
    std::size_t busyRefused() const { return busyRefused_; }
    // The remote's descriptive data, for a handshake that gathers it itself; identified logs
    // the identification lines of an accepted list.
    RemoteIdent& remoteData() { return remote_; }
    void identified(const AddressList& list) { identificationLines(list); }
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
    std::size_t busyRefused_ = 0;
};

// What a completed handshake leads to: transfers with the accepted addresses, a session that
// only tells a violating system why (a password violation with PasswordAbort off), or no
// session for want of addresses ("Нет допустимых AKA").
enum class IdentOutcome { Transfers, TellViolator, NoAddresses };
IdentOutcome identOutcome(const std::optional<AddressList>& accepted,
                          const std::optional<AddressList>& violations, bool passwordAbort);

// True when the list holds the address (zone, net, node and point).
bool addressListHas(const AddressList& list, const FIDOAddress& a);

} // namespace kolok
