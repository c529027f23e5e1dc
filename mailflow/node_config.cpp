#include "mailflow/node_config.h"

#include "mailflow/outbound_files.h"
#include "nodelist/lookup.h"

namespace kolok {

namespace {

// Flag list membership: ",FLAG," inside ",flags," without regard to case.
bool hasFlag(const std::string& flags, const std::string& flag) {
    if (flag.empty()) return false;
    std::string hay = "," + lowerAscii(flags) + ",";
    return hay.find("," + lowerAscii(flag) + ",") != std::string::npos;
}

bool dialable(const std::string& phone) {
    if (phone.empty()) return false;
    for (char c : phone)
        if (!(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

void printText(std::ostream& out, const char* name, const std::optional<std::string>& v) {
    out << "{" << name << ":" << (v ? *v : std::string("<None>")) << "}";
}

void printAction(std::ostream& out, const CallAction& a) {
    if (a)
        a->printOn(out);
    else
        out << "<None>";
}

} // namespace

std::function<std::optional<CacheItem>(const FIDOAddress&)> nodelistLookup(NodelistIndex& index) {
    return [&index](const FIDOAddress& a) -> std::optional<CacheItem> {
        const CacheItem* item = index.lookup(a);
        if (!item) return std::nullopt;
        return *item;
    };
}

bool Hidden::isEqual(const Hidden& o) const {
    return equalNoCase(phone, o.phone);
}

void Hidden::printOn(std::ostream& out) const {
    out << "{{Hidden:" << phone << "}{Wait:" << carrier << "}{Dial:" << dial.value_or("")
        << "}{Work:";
    if (time)
        time->printOn(out);
    else
        out << "<NONE>";
    out << "}";
}

NodeConfig::NodeConfig(const FIDOAddress& address, const NodePolicy& policy)
    : FIDOAddress(address), policy_(&policy) {
    busyHeld = false;
    complete();
}

NodeConfig::NodeConfig(const NodeSection& s, const NodePolicy& policy)
    : FIDOAddress(s.address), time(s.time), holdBox(s.holdBox), normalBox(s.normalBox),
      crashBox(s.crashBox), inbound(s.inbound), password(s.password), phone(s.phone), dial(s.dial),
      flags(s.flags), carrier(s.carrier), mode(s.mode),
      maxInComing(static_cast<std::int16_t>(s.maxInComing)),
      maxOutGoing(static_cast<std::int16_t>(s.maxOutGoing)), maxTryOwn(s.maxTry),
      addresses(s.addresses), hidden(s.hidden), afterCall(s.afterCall), beforeCall(s.beforeCall),
      doAction(s.doAction), binkp(s.binkp), policy_(&policy) {
    busyHeld = false;
    complete();
}

NodeConfig::NodeConfig(std::string_view addressText, const FIDOAddress* defaultAddress,
                       Window window, const NodePolicy& policy)
    : FIDOAddress(addressText, defaultAddress), time(std::move(window)), policy_(&policy) {
    domain.clear();
    if (valid) complete();
}

void NodeConfig::complete() {
    if (!listed && policy_->lookup) listed = policy_->lookup(*this);
    if (!phone && policy_->ipLine) {
        // Host and port from the IP flags; translation and Special prefixes are for numbers.
        const std::string name = listed ? listed->name : std::string();
        ipChoice = chooseIpRoute(effectiveFlags(), name, ipRoute);
        // A binkp node is called with binkp, even when it answers EMSI as well.
        IpRoute b;
        if (chooseBinkpRoute(effectiveFlags(), name, b)) {
            ipChoice = IpChoice::Route;
            ipRoute = b;
        }
        if (ipChoice == IpChoice::Route) {
            phone =
                ipRoute.transport == IpTransport::Binkp ? ipRoute.tcpText() : ipRoute.dialText();
            if (!dial) dial = "";
        }
    }
    if (listed) {
        if (!time && policy_->windowFromFlags && !listed->timeFlags.empty()) {
            time = policy_->windowFromFlags(listed->timeFlags);
            if (time && !time->valid()) time.reset();
        }
        if (!phone) {
            if (dialable(listed->phone)) {
                phone = policy_->translate ? policy_->translate(listed->phone) : listed->phone;
            } else {
                mode = Hold; // unpublished or unusable: the node can only pick up its mail
            }
        }
    }
    if (!dial) {
        std::string eff = effectiveFlags();
        for (const auto& sp : policy_->special)
            if (hasFlag(eff, sp.flag)) {
                dial = sp.prefix;
                break;
            }
    }
}

std::optional<std::string> NodeConfig::currentPhone() const {
    if (current >= 0 && current < static_cast<int>(hidden.size())) return hidden[current].phone;
    return phone;
}

std::optional<std::string> NodeConfig::currentDial() const {
    if (current >= 0 && current < static_cast<int>(hidden.size())) return hidden[current].dial;
    return dial;
}

int NodeConfig::currentCarrier() const {
    if (current >= 0 && current < static_cast<int>(hidden.size())) return hidden[current].carrier;
    return carrier;
}

void NodeConfig::nextPhone() {
    if (hidden.empty()) return;
    if (current < 0)
        current = 0;
    else if (current + 1 < static_cast<int>(hidden.size()))
        ++current;
    else
        current = -1;
    if (policy_->table) policy_->table->setCurrent(*this, current);
}

bool NodeConfig::hiddenOpen(const Hidden& h, std::time_t t) const {
    return h.time ? h.time->inside(t) : policy_->inZmh(t);
}

void NodeConfig::selectCallablePhone() {
    if (hidden.empty()) return;
    const std::time_t t = policy_->now();
    const int start = current;
    do {
        if (current < 0) {
            if (isOwnTimeOpen(t)) return;
        } else if (current >= static_cast<int>(hidden.size())) {
            current = -1;
            return;
        } else if (hiddenOpen(hidden[current], t)) {
            return;
        }
        nextPhone();
    } while (current != start);
}

std::string NodeConfig::effectiveFlags() const {
    if (flags) return *flags;
    if (listed) return listed->flags;
    return {};
}

bool NodeConfig::hasPhone() const {
    if (phone && !phone->empty()) return true;
    for (const auto& h : hidden)
        if (!h.phone.empty()) return true;
    return false;
}

bool NodeConfig::isValid() const {
    if (!valid) return false;
    if (!time || time->valid()) return true;
    for (const auto& h : hidden)
        if (!h.phone.empty() && h.time && h.time->valid()) return true;
    return false;
}

bool NodeConfig::isOwnTimeOpen(std::time_t t) const {
    if (!isValid()) return false;
    if (time) return time->inside(t);
    return policy_->inZmh(t); // without working hours: only during zone mail hour
}

bool NodeConfig::isCallableAt(std::time_t t) const {
    if (isOwnTimeOpen(t)) return true;
    for (const auto& h : hidden)
        if (hiddenOpen(h, t)) return true;
    return false;
}

void NodeConfig::printOn(std::ostream& out) const {
    out << "{{Node:" << (isValid() ? "Valid" : "NotValid") << "}";
    FIDOAddress::printOn(out);
    static const char* const kModes[] = {"Unknown", "Hold", "Normal", "Crash"};
    out << "{Mode:" << kModes[mode >= Hold && mode <= Crash ? mode : 0] << "}";
    if (time)
        time->printOn(out);
    else
        out << "{*No WorkTime*}";
    out << "{";
    if (listed)
        out << "Listed:" << *listed;
    else
        out << "NotListed";
    out << "}{Before:";
    printAction(out, beforeCall);
    out << "}{After:";
    printAction(out, afterCall);
    out << "}{Do:";
    printAction(out, doAction);
    out << "}{";
    if (addresses.empty()) out << "No AKAs";
    for (const auto& a : addresses)
        a.printOn(out);
    out << "}{";
    if (hidden.empty()) out << "No Hidden";
    for (const auto& h : hidden)
        h.printOn(out);
    out << "}{Current:" << current << "}{Flags:" << effectiveFlags() << "}";
    printText(out, "Flg", flags);
    out << "{Pwd:" << (password ? "" : "<None>") << "}"; // the password itself never
    printText(out, "Phn", phone);
    printText(out, "Dil", dial);
    out << "{Car:" << carrier << "}{MaxIn:" << maxInComing << "}{MaxOut:" << maxOutGoing
        << "}{MaxTry:" << maxTryOwn << "}";
    printText(out, "Cut", crashBox);
    printText(out, "Nut", normalBox);
    printText(out, "Hut", holdBox);
    printText(out, "Inb", inbound);
    out << "}";
}

void SystemTable::add(NodeConfig config) {
    FIDOAddress key(config.zone, config.net, config.node, config.point);
    nodes_.insert_or_assign(key, std::move(config));
}

NodeConfig* SystemTable::find(const FIDOAddress& a) {
    auto it = nodes_.find(FIDOAddress(a.zone, a.net, a.node, a.point));
    return it == nodes_.end() ? nullptr : &it->second;
}

const NodeConfig* SystemTable::find(const FIDOAddress& a) const {
    auto it = nodes_.find(FIDOAddress(a.zone, a.net, a.node, a.point));
    return it == nodes_.end() ? nullptr : &it->second;
}

void SystemTable::setPassword(const FIDOAddress& a, const std::string& pw, int flavour,
                              const NodePolicy& policy) {
    if (NodeConfig* c = find(a)) {
        c->setPassword(pw);
        return;
    }
    NodeSection s;
    s.address = a;
    s.password = pw;
    s.mode = flavour;
    add(NodeConfig(s, policy));
}

void SystemTable::setCurrent(const FIDOAddress& a, int current) {
    if (NodeConfig* c = find(a)) c->current = current;
}

} // namespace kolok
