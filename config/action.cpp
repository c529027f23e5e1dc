#include "config/action.h"

#include <array>

#include "config/reader.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

namespace {

bool sameWord(const std::string& a, const char* b) {
    return a.size() == std::string_view(b).size() && BEGIN(b, a);
}

constexpr const char* kActionNames[] = {
    "Nothing", "Poll",   "Exit", "Exec",   "ExecClose", "Run",  "Create", "Send",
    "Get",     "HangUp", "Log",  "ReScan", "Split",     "Drop", "Reset",  "CheckBSY"};

// Source keywords with their codes; "Exec /Close" is recognised after "Exec".
struct Keyword {
    const char* word;
    SchedAction action;
};
constexpr Keyword kKeywords[] = {
    {"Nothing", SchedActionNothing}, {"Poll", SchedActionPoll},     {"Exit", SchedActionExit},
    {"Exec", SchedActionExec},       {"Run", SchedActionRun},       {"Create", SchedActionCreate},
    {"Send", SchedActionSend},       {"Get", SchedActionGet},       {"HangUp", SchedActionHangUp},
    {"Log", SchedActionLog},         {"ReScan", SchedActionReScan}, {"Split", SchedActionSplit},
    {"Drop", SchedActionDrop},       {"Reset", SchedActionReset},   {"CheckBSY", SchedActionBSY},
};

int readFlavour(CfgReader& r, std::int32_t& flavour) {
    if (r.next()) return 1;
    if (sameWord(r.token(), "Normal"))
        flavour = Normal;
    else if (sameWord(r.token(), "Crash"))
        flavour = Crash;
    else
        return 3;
    return 0;
}

int readAddress(CfgReader& r, std::optional<FIDOAddress>& address, const ActionContext& c) {
    if (r.next()) return 1;
    FIDOAddress a(r.token(), c.mainAddress);
    if (!a.valid) {
        r.say(CP_FMT("Hевеpный адpес `%s' в стpоке %d", r.token().c_str(), r.line()));
        return 2;
    }
    address = a;
    return 0;
}

int readText(CfgReader& r, std::optional<std::string>& text) {
    if (r.next()) return 1;
    text = r.token();
    return 0;
}

std::vector<KeyName> buildKeyTable() {
    std::vector<KeyName> t;
    t.reserve(256);
    auto scan = [&](std::string name, unsigned code) {
        t.push_back({std::move(name), static_cast<std::uint16_t>(code << 8)});
    };
    auto fkeys = [&](const char* prefix, unsigned first, unsigned f11, unsigned f12) {
        for (unsigned i = 0; i < 10; ++i)
            scan(std::string(prefix) + "f" + std::to_string(i + 1), first + i);
        scan(std::string(prefix) + "f11", f11);
        scan(std::string(prefix) + "f12", f12);
    };
    fkeys("", 0x3B, 0x85, 0x86);
    fkeys("alt-", 0x68, 0x8B, 0x8C);
    fkeys("shift-", 0x54, 0x87, 0x88);
    fkeys("ctrl-", 0x5E, 0x89, 0x8A);
    for (unsigned c = 0x21; c <= 0x7A; ++c)
        t.push_back({std::string(1, static_cast<char>(c)), static_cast<std::uint16_t>(c)});
    for (unsigned c = 'A'; c <= 'Z'; ++c)
        t.push_back({std::string(1, static_cast<char>(c)), static_cast<std::uint16_t>(c)});
    for (unsigned c = 0; c < 26; ++c)
        t.push_back(
            {std::string("ctrl-") + static_cast<char>('a' + c), static_cast<std::uint16_t>(c + 1)});
    static constexpr unsigned kAltScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                              0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                              0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (unsigned c = 0; c < 26; ++c)
        scan(std::string("alt-") + static_cast<char>('a' + c), kAltScan[c]);
    static constexpr const char* kNav[10] = {"insert",  "home",     "pageup",    "delete",
                                             "end",     "pagedown", "leftarrow", "rightarrow",
                                             "uparrow", "downarrow"};
    static constexpr unsigned kPlain[10] = {0x52, 0x47, 0x49, 0x53, 0x4F,
                                            0x51, 0x4B, 0x4D, 0x48, 0x50};
    static constexpr unsigned kAlt[10] = {0xA2, 0x97, 0x99, 0xA3, 0x9F,
                                          0xA1, 0x9B, 0x9D, 0x98, 0xA0};
    static constexpr unsigned kCtrl[10] = {0x92, 0x77, 0x84, 0x93, 0x75,
                                           0x76, 0x73, 0x74, 0x8D, 0x91};
    for (int i = 0; i < 10; ++i)
        scan(kNav[i], kPlain[i]);
    for (int i = 0; i < 10; ++i)
        scan(std::string("alt-") + kNav[i], kAlt[i]);
    for (int i = 0; i < 10; ++i)
        scan(std::string("shift-") + kNav[i], kPlain[i]);
    for (int i = 0; i < 10; ++i)
        scan(std::string("ctrl-") + kNav[i], kCtrl[i]);
    return t;
}

const std::vector<KeyName>& keyTable() {
    static const std::vector<KeyName> table = buildKeyTable();
    return table;
}

} // namespace

const char* schedTypeName(int type) {
    switch (type) {
    case SchedTypeUnknown:
        return "Unknown";
    case SchedTypeEvent:
        return "Event";
    case SchedTypeForce:
        return "Force";
    default:
        return "*Unknown*";
    }
}

const char* schedActionName(int action) {
    return action >= 0 && action <= 15 ? kActionNames[action] : "*Unknown*";
}

void SchedRecord::printOn(std::ostream& out) const {
    out << "{{Type:" << schedTypeName(Type) << "}{Action:" << schedActionName(Action)
        << "}{Done/Code:" << Code << "}{DayOfWeek:" << DayOfWeek << "}{DayOfMonth:" << DayOfMonth
        << "}{Start:" << Start << "}{Name:";
    STRITEM(out, Name ? Name->c_str() : nullptr);
    out << "}{Params:";
    STRITEM(out, Params ? Params->c_str() : nullptr);
    out << "}{Flavour:" << FLAVOURNAME(Flavour)
        << "}{Address:" << (Address ? Address->text() : std::string("<NULL>")) << "}{RC:" << RC
        << "}}";
}

int completeFlagName(std::string& name, CfgReader& r, const ActionContext& c) {
    if (name.find_first_of("*?") != std::string::npos) {
        r.say(CP_FMT("В имени флага шаблоны не допускаются, стpока %d\n", r.line()));
        return 2;
    }
    if (name.find('/') != std::string::npos) return 0; // a directory is given
    if (!c.flagsDir || !*c.flagsDir) {
        r.say(CP_FMT("В стpоке %d задан флаг в каталоге `Flags', а это каталог не опpеделен или\n"
                     "  секция `Miscellaneous' не pазмещена пеpед секцией `%s'\n",
                     r.line(), c.sectionName));
        return 2;
    }
    name = **c.flagsDir + name;
    return 0;
}

int parseAction(SchedRecord& rec, CfgReader& r, const ActionContext& c) {
    if (r.next()) return 1;
    int action = -1;
    for (const Keyword& k : kKeywords)
        if (sameWord(r.token(), k.word)) action = k.action;
    if (action < 0) return 3;
    rec.Action = static_cast<std::int16_t>(action);
    switch (action) {
    case SchedActionPoll:
    case SchedActionDrop:
        if (int rc = readFlavour(r, rec.Flavour)) return rc;
        return readAddress(r, rec.Address, c);
    case SchedActionExit: {
        if (r.next()) return 1;
        const std::string& t = r.token();
        long v = 0;
        std::size_t i = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
            if (v < 100000) v = v * 10 + (t[i] - '0');
        if (i == 0 || i != t.size()) {
            r.say(CP_FMT("Вместо `%s' ожидалось число в стpоке %d", t.c_str(), r.line()));
            return 2;
        }
        rec.RC = static_cast<std::int16_t>(v > 32767 ? 32767 : v);
        return 0;
    }
    case SchedActionExec:
        if (r.next()) return 1;
        if (sameWord(r.token(), "/Close")) {
            rec.Action = SchedActionExecClose;
            return readText(r, rec.Params);
        }
        rec.Params = r.token();
        return 0;
    case SchedActionRun:
    case SchedActionLog:
        return readText(r, rec.Params);
    case SchedActionCreate: {
        if (r.next()) return 1;
        std::string name = r.token();
        if (int rc = completeFlagName(name, r, c)) return rc;
        rec.Params = name;
        return 0;
    }
    case SchedActionSend:
    case SchedActionGet:
        if (int rc = readText(r, rec.Params)) return rc;
        if (int rc = readFlavour(r, rec.Flavour)) return rc;
        return readAddress(r, rec.Address, c);
    default:
        return 0;
    }
}

const KeyName* keyNameTable(std::size_t& count) {
    count = keyTable().size();
    return keyTable().data();
}

int keyCode(std::string_view name) {
    for (const KeyName& k : keyTable())
        if (k.name.size() == name.size() && BEGIN(k.name, name)) return k.code;
    return -1;
}

} // namespace kolok
