// Per-node call policy: what the mailer knows about one remote system (address, phones, dial
// prefix, carrier wait, working hours, flavour, limits, password, boxes, actions), completed
// from the nodelist and the phone translation; the hidden phone entries; the per-system table.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/object.h"
#include "nodelist/cache_item.h"
#include "nodelist/ip_flags.h"

namespace kolok {

// A weekly window as the call policy uses it (the work-time windows of the configuration and
// of nodelist time flags are adapted to it at start-up).
class CallWindow {
  public:
    virtual ~CallWindow() = default;
    virtual bool valid() const = 0;
    virtual bool inside(std::time_t t) const = 0;
    virtual void printOn(std::ostream& out) const = 0;
};
using Window = std::shared_ptr<const CallWindow>;

// The nodelist data a configuration keeps: a copy of the lookup's cache item.
using NodelistEntry = CacheItem;

// An action run around a call (a schedule action record); only printed here.
using CallAction = std::shared_ptr<const Object>;

struct SpecialPair {
    std::string flag;   // nodelist flag
    std::string prefix; // dial prefix used for nodes carrying it
};

class Hidden : public Object {
  public:
    Hidden() = default;
    Hidden(std::string phone, std::optional<std::string> dial, int carrier, Window time)
        : carrier(carrier), phone(std::move(phone)), dial(std::move(dial)), time(std::move(time)) {}

    int carrier = 0;
    std::string phone;
    std::optional<std::string> dial;
    Window time;

    bool isEqual(const Hidden& o) const; // by phone, without regard to case
    int isA() const override { return 270; }
    const char* nameOf() const override { return "Hidden"; }
    void printOn(std::ostream& out) const override;
};

// Values of a per-system section (or of a password file entry), as read.
struct NodeSection {
    FIDOAddress address;
    Window time;
    std::optional<std::string> holdBox, normalBox, crashBox, inbound;
    std::optional<std::string> password, phone, dial, flags;
    int carrier = 0;
    int mode = Normal;
    int maxInComing = 0, maxOutGoing = 0, maxTry = 0;
    std::vector<FIDOAddress> addresses;
    std::vector<Hidden> hidden;
    CallAction afterCall, beforeCall, doAction;
    bool binkp = false;
};

class SystemTable;

// Process-wide inputs of the policy: global limits, ZMH, Special pairs, and the collaborators
// that complete a configuration (nodelist lookup, phone translation, windows from nodelist
// time flags) and tell the time. Lives as long as the configurations that refer to it.
struct NodePolicy {
    int maxTry = 0, maxInComing = 0, maxOutGoing = 0;
    Window zmh;
    std::vector<SpecialPair> special;

    // A copy of the nodelist entry of an address, none when it is not listed or there is no
    // index (see nodelistLookup).
    std::function<std::optional<CacheItem>(const FIDOAddress&)> lookup;
    // Phone translation; none when no Translate section exists.
    std::function<std::string(const std::string&)> translate;
    // Window built from nodelist time flags.
    std::function<Window(const std::string&)> windowFromFlags;
    // Present time; std::time when not set.
    std::function<std::time_t()> clock;
    // Table that remembers the current phone index of each system; may be null.
    SystemTable* table = nullptr;
    // The line is the virtual modem: nodes without a configured phone are called by the IP
    // flags of their nodelist entry (or own Flags).
    bool ipLine = false;

    std::time_t now() const { return clock ? clock() : std::time(nullptr); }
    bool inZmh(std::time_t t) const { return zmh && zmh->inside(t); }
};

class NodelistIndex;
// The policy's lookup through the nodelist index (copies the cache item).
std::function<std::optional<CacheItem>(const FIDOAddress&)> nodelistLookup(NodelistIndex& index);

class NodeConfig : public FIDOAddress {
  public:
    // Ad hoc configuration of an address: mode Normal, nothing else; completed.
    NodeConfig(const FIDOAddress& address, const NodePolicy& policy);
    // From a per-system section; completed.
    NodeConfig(const NodeSection& section, const NodePolicy& policy);
    // For a manual call: an address text (parsed against the default address, which may be
    // null) and a window (none: the nodelist's or ZMH); completed. Not valid when the text is
    // no address.
    NodeConfig(std::string_view addressText, const FIDOAddress* defaultAddress, Window time,
               const NodePolicy& policy);
    NodeConfig(const NodeConfig&) = default;
    NodeConfig& operator=(const NodeConfig&) = default;

    Window time;
    std::optional<std::string> holdBox, normalBox, crashBox, inbound;
    std::optional<std::string> password, phone, dial, flags;
    int carrier = 0;
    int mode = Normal;
    std::optional<CacheItem> listed; // copy of the nodelist entry
    std::int16_t maxInComing = 0, maxOutGoing = 0;
    int maxTryOwn = 0;
    std::vector<FIDOAddress> addresses;
    std::vector<Hidden> hidden;
    int current = -1; // -1 the own phone, n the n-th hidden entry
    CallAction afterCall, beforeCall, doAction;
    // On an IP line: what the IP flags gave; with Route the phone is the route's dial text.
    IpChoice ipChoice = IpChoice::NoIpFlags;
    IpRoute ipRoute;
    bool calledByIp() const {
        return ipChoice == IpChoice::Route &&
               (ipRoute.transport == IpTransport::Binkp ? ipRoute.tcpText() : ipRoute.dialText()) ==
                   phone;
    }
    // Called with binkp: by the per-system setting, or over the nodelist's IBN route.
    bool binkp = false;
    bool callsBinkp() const {
        return binkp || (calledByIp() && ipRoute.transport == IpTransport::Binkp);
    }
    // Flagged for IP but no EMSI route to it (no host, or binkp only).
    bool ipUnreachable() const {
        return !hasPhone() && (ipChoice == IpChoice::NoHost || ipChoice == IpChoice::BinkpOnly);
    }

    const NodePolicy& policy() const { return *policy_; }

    std::optional<std::string> currentPhone() const;
    std::optional<std::string> currentDial() const;
    int currentCarrier() const;
    // Steps to the next number and remembers it in the per-system table.
    void nextPhone();
    // Chooses a number whose window is open now.
    void selectCallablePhone();
    // Own flags, else the nodelist flags; empty when neither exists.
    std::string effectiveFlags() const;
    int maxIncoming() const { return maxInComing ? maxInComing : policy_->maxInComing; }
    int maxOutgoing() const { return maxOutGoing ? maxOutGoing : policy_->maxOutGoing; }
    int maxTry() const { return maxTryOwn ? maxTryOwn : policy_->maxTry; }
    void setPassword(std::string text) { password = std::move(text); }
    // Some number to call: the own phone or a hidden one.
    bool hasPhone() const;
    // Callable per the nodelist: the entry's mark, or true when not listed.
    bool listedCallable() const { return !listed || listed->isCallable(); }
    bool hasBoxes() const { return holdBox || normalBox || crashBox; }

    virtual bool isValid() const;
    virtual bool isCallableAt(std::time_t t) const;
    virtual bool isOwnTimeOpen(std::time_t t) const;

    int isA() const override { return 257; }
    const char* nameOf() const override { return "NodeConfig"; }
    void printOn(std::ostream& out) const override;

  private:
    void complete();
    bool hiddenOpen(const Hidden& h, std::time_t t) const;

    const NodePolicy* policy_;
};

// The per-system table: configurations of the configured systems, found by address.
class SystemTable {
  public:
    // Adds a configuration; one of the same address is replaced.
    void add(NodeConfig config);
    NodeConfig* find(const FIDOAddress& a);
    const NodeConfig* find(const FIDOAddress& a) const;
    // Password file entry: replaces the password of a known system, else adds a record with
    // the address, the password and the flavour (0 when none was given).
    void setPassword(const FIDOAddress& a, const std::string& password, int flavour,
                     const NodePolicy& policy);
    void setCurrent(const FIDOAddress& a, int current);
    std::size_t size() const { return nodes_.size(); }
    // In address order.
    template <class F> void forEach(F f) const {
        for (const auto& [addr, cfg] : nodes_)
            f(cfg);
    }

  private:
    std::map<FIDOAddress, NodeConfig> nodes_;
};

} // namespace kolok
