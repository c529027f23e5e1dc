#include "mailflow/policy_setup.h"

#include <memory>

#include "line/translation.h"
#include "line/vmodem.h"

namespace kolok {

namespace {

class WorkTimeWindow : public CallWindow {
  public:
    explicit WorkTimeWindow(WorkTime w) : w_(std::move(w)) {}
    bool valid() const override { return w_.isValid(); }
    bool inside(std::time_t t) const override { return w_.inside(t ? t : std::time(nullptr)); }
    void printOn(std::ostream& out) const override { w_.printOn(out); }

  private:
    WorkTime w_;
};

CallAction actionOf(const std::optional<SchedRecord>& r) {
    if (!r) return nullptr;
    return std::make_shared<SchedRecord>(*r);
}

std::vector<CallRule> rulesOf(const std::vector<EnableItem>& items) {
    std::vector<CallRule> r;
    for (const auto& i : items)
        r.push_back(CallRule::fromPattern(i.type, i.text));
    return r;
}

} // namespace

std::function<std::string(const std::string&)> phoneTranslation(const TranslateSection& t) {
    if (!t.present) return {};
    auto table = std::make_shared<TranslationTable>();
    table->Local = t.Local;
    table->Country = t.Country;
    table->Call = t.International;
    for (const auto& a : t.Area)
        table->addArea(a.area, a.translation);
    return [table](const std::string& number) { return table->translate(number); };
}

Window windowOf(const std::optional<WorkTime>& w) {
    if (!w) return nullptr;
    return std::make_shared<WorkTimeWindow>(*w);
}

OutboundOptions outboundOptions(const Settings& s) {
    return {s.misc.OutBound.value_or(""), static_cast<std::uint16_t>(s.misc.OutBoundZone),
            s.misc.TBoxes.value_or("")};
}

HousekeepingOptions housekeepingOptions(const Settings& s) {
    return {static_cast<long>(s.misc.BSYMaxAge), static_cast<int>(s.misc.BSYCheck),
            static_cast<int>(s.misc.ForeGroundDelta)};
}

SplitterOptions splitterOptions(const Settings& s, SplitterView& view) {
    SplitterOptions o;
    o.view = &view;
    o.sizeKb = s.echoSplit.Size;
    o.circle = s.echoSplit.Circle;
    o.deleteOn = s.SplitDelete();
    o.foreGroundDelta = static_cast<int>(s.misc.ForeGroundDelta);
    return o;
}

void fillPolicy(NodePolicy& p, const Settings& s) {
    p.maxTry = static_cast<int>(s.misc.MaxTry);
    p.maxInComing = s.misc.MaxInComing;
    p.maxOutGoing = s.misc.MaxOutGoing;
    p.zmh = windowOf(s.misc.ZMH);
    p.special.clear();
    for (const auto& sp : s.modem.Special)
        p.special.push_back({sp.flag, sp.prefix});
    p.windowFromFlags = [](const std::string& flags) { return windowOf(WorkTime(flags)); };
    p.translate = phoneTranslation(s.translate);
    p.ipLine = s.modem.Device && VirtualModem::isAddress(*s.modem.Device);
}

NodeSection nodeSection(const SystemSection& s) {
    NodeSection n;
    n.address = s.address;
    n.time = windowOf(s.Time);
    n.holdBox = s.HoldBox;
    n.normalBox = s.NormalBox;
    n.crashBox = s.CrashBox;
    n.inbound = s.InBound;
    n.password = s.Password;
    n.phone = s.Phone;
    n.dial = s.Dial;
    n.flags = s.Flags;
    n.carrier = static_cast<int>(s.Carrier);
    n.mode = s.Mode;
    n.maxInComing = static_cast<int>(s.MaxInComing);
    n.maxOutGoing = static_cast<int>(s.MaxOutGoing);
    n.maxTry = static_cast<int>(s.MaxTry);
    n.addresses = s.Address;
    for (const auto& h : s.Hidden)
        n.hidden.emplace_back(h.Phone, h.Dial, static_cast<int>(h.Carrier), windowOf(h.Time));
    n.beforeCall = actionOf(s.BeforeCall);
    n.afterCall = actionOf(s.AfterCall);
    n.doAction = actionOf(s.Do);
    n.binkp = s.Binkp;
    return n;
}

void buildSystemTable(SystemTable& table, const Settings& s, const NodePolicy& policy) {
    for (const auto& sys : s.systems)
        table.add(NodeConfig(nodeSection(sys), policy));
}

NodeConfig manualNodeConfig(std::string_view address, const std::string& timeText,
                            const FIDOAddress* defaultAddress, const NodePolicy& policy) {
    Window w;
    if (!timeText.empty()) {
        WorkTime t(timeText);
        if (t.isValid()) w = windowOf(t);
    }
    return NodeConfig(address, defaultAddress, w, policy);
}

CallRules callRules(const Settings& s) {
    return {rulesOf(s.calls.Allowed), rulesOf(s.calls.Exept)};
}

} // namespace kolok
