// The keyword tables: one row per keyword of every section of single values and of the
// per-system section, and the loop that reads a section through its table.
#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>

#include "config/keyword_rows.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

namespace keyword {

std::string shown(bool v) {
    return v ? "Yes" : "No";
}
std::string shown(long long v) {
    return std::to_string(v);
}
std::string shown(const std::string& v) {
    return v;
}
std::string shown(const std::optional<std::string>& v) {
    return v ? *v : "<NULL>";
}
std::string shown(const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : "<NULL>";
}
std::string shown(const std::optional<WorkTime>& v) {
    return v && v->text() ? *v->text() : "<NULL>";
}
template <class L, class F> std::string joined(const L& list, F each) {
    std::string s;
    for (const auto& e : list) {
        if (!s.empty()) s += ' ';
        s += each(e);
    }
    return s;
}
std::string shown(const std::vector<std::string>& v) {
    return joined(v, [](const std::string& e) { return e; });
}
std::string shown(const std::vector<FIDOAddress>& v) {
    return joined(v, [](const FIDOAddress& a) { return a.text(); });
}
std::string shown(const std::vector<TimeOut>& v) {
    return joined(v, [](const TimeOut& t) {
        return std::to_string(t.speed) + "/" + std::to_string(t.value);
    });
}
std::string shown(const SchedRecord& r) {
    std::ostringstream out;
    r.printOn(out);
    return out.str();
}
std::string shown(const std::optional<SchedRecord>& v) {
    return v ? shown(*v) : "<NULL>";
}

namespace {

constexpr const char* kBadTime = "`%s' неверное время в строке %d\n"_cp;
constexpr const char* kSystemBadTime = "Неверное время `%s' в строке %d\n"_cp;

// The last path component (without a trailing "/") carries an extension.
bool hasExtension(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last == "." || last == "..") return false;
    return last.find('.') != std::string::npos;
}

using K = Keyword<Settings>;
void noReset(Settings&, const K&, long long) {}

// --- Miscellaneous

int readCircle(KeywordContext& c, Settings& s, const K&) {
    std::uint32_t max, min;
    TRY(c.r.readNumber(max, "CircleMax"));
    TRY(c.r.readNumber(min, "CircleMin"));
    if (max < min) {
        c.r.say(CP_FMT("CircleMin больше CircleMax в строке %d. Исправлено!\n", c.r.line()));
        std::swap(max, min);
    }
    s.misc.CircleMax = max;
    s.misc.CircleMin = min;
    return 0;
}
std::string printCircle(const Settings& s, const K&) {
    return std::to_string(s.misc.CircleMax) + " " + std::to_string(s.misc.CircleMin);
}
void resetCircle(Settings& s, const K& k, long long) {
    s.misc.CircleMax = static_cast<std::uint32_t>(k.def);
    s.misc.CircleMin = static_cast<std::uint32_t>(k.def2);
}

int readOutBound(KeywordContext& c, Settings& s, const K&) {
    std::string d;
    TRY(c.r.readString(d, "OutBound"));
    if (hasExtension(d)) {
        c.r.say(CP_FMT("Строка %d, в OutBound не допускается расширения файла\n", c.r.line()));
        return 2;
    }
    TRY(c.r.finishDirectory(d, true));
    s.misc.OutBound = d;
    return c.r.readNumber(s.misc.OutBoundZone, "Zone");
}
std::string printOutBound(const Settings& s, const K&) {
    return shown(s.misc.OutBound) + " " + std::to_string(s.misc.OutBoundZone);
}
void resetOutBound(Settings& s, const K&, long long) {
    s.misc.OutBound.reset();
    s.misc.OutBoundZone = 0;
}

int readExecute(KeywordContext& c, Settings& s, const K&) {
    return c.r.readMode(s.misc.Terminal);
}
std::string printExecute(const Settings& s, const K&) {
    return s.misc.Terminal ? "Terminal" : "Mailer";
}

int readBaseName(KeywordContext& c, Settings& s, const K&) {
    std::string v;
    TRY(c.r.readString(v, "BaseName"));
    if (!c.r.sandbox()) MAKEFILEPATH(v); // a failure shows when the base is written
    s.misc.BaseName = v;
    return 0;
}

int readFrame(KeywordContext& c, Settings& s, const K&) {
    Frame f;
    TRY(c.r.readNumber(f.x, "X позиция"_cp));
    TRY(c.r.readNumber(f.y, "Y позиция"_cp));
    TRY(c.r.readNumber(f.width, "Шиpина"_cp));
    TRY(c.r.readNumber(f.height, "Высота"_cp));
    s.misc.FrameAt = f;
    // A terminal window cannot be moved or sized by the program.
    c.r.say(CP_FMT("ПРЕДУПРЕЖДЕНИЕ: Frame для %s сессий игнорируется\n", "full-screen"));
    return 0;
}
std::string printFrame(const Settings& s, const K&) {
    if (!s.misc.FrameAt) return "<NULL>";
    const Frame& f = *s.misc.FrameAt;
    return std::to_string(f.x) + "/" + std::to_string(f.y) + "/" + std::to_string(f.width) + "/" +
           std::to_string(f.height);
}

constexpr const char* kPriorityWords[] = {"IdleTime", "Regular", "TimeCritical",
                                          "ForeGroundServer"};
constexpr int kPriorityValues[] = {1, 2, 3, 4};
constexpr const char* kCharsetWords[] = {"CP866", "UTF-8"};

constexpr K kMisc[] = {
    flag<&Settings::flags1, flag1::ZDebug>("ZDebug", false),
    flag<&Settings::flags1, flag1::EMSIDebug>("EMSIDebug", false),
    flag<&Settings::flags1, flag1::PasswordAbort>("PasswordAbort", false),
    flag<&Settings::flags2, flag2::DiscardPartialPKT>("DiscardPartialPKT", true),
    flag<&Settings::flags2, flag2::DOSTime>("DOSTime", false),
    flag<&Settings::flags2, flag2::HoldOnCall>("HoldOnCall", false),
    flag<&Settings::flags2, flag2::ScanBefore>("ScanBefore", true),
    flag<&Settings::flags2, flag2::ScanAfter>("ScanAfter", true),
    flag<&Settings::flags2, flag2::RetryAfterExtern>("RetryAfterExtern", true),
    {"Circle", &readCircle, &printCircle, &resetCircle, nullptr, 60, 30},
    number<&MiscSection::ReScan>("ReScan", 600),
    number<&MiscSection::LogBuffer>("LogBuffer", 4 * 1024, 1024),
    number<&MiscSection::BSYMaxAge>("BSYMaxAge", 3 * 3600, 3600),
    number<&MiscSection::BSYCheck>("BSYCheck"),
    directory<&MiscSection::InBound, true>("InBound", "./inbound/"),
    directory<&MiscSection::Protected, true>("Protected"),
    {"OutBound", &readOutBound, &printOutBound, &resetOutBound},
    directory<&MiscSection::Flags, true>("Flags"),
    directory<&MiscSection::TBoxes, false>("TBoxes"),
    yesNo<&MiscSection::TimeSlice>("TimeSlice", true),
    sectionDefault(yesNo<&MiscSection::Sound>("Sound", false), 1),
    sectionDefault(yesNo<&MiscSection::Alarm>("Alarm", false), 1),
    sectionDefault(window<&MiscSection::ZMH>("ZMH", kBadTime)),
    sectionDefault(window<&MiscSection::CallTime>("CallTime", kBadTime)),
    sectionDefault(window<&MiscSection::AnswerTime>("AnswerTime", kBadTime)),
    number<&MiscSection::ReDial>("ReDial"),
    number<&MiscSection::MaxTry>("MaxTry"),
    sectionDefault(number<&MiscSection::WaitMailer>("WaitMailer", 120000, 1000)),
    sectionDefault(number<&MiscSection::MaxInComing>("MaxInComing")),
    sectionDefault(number<&MiscSection::MaxOutGoing>("MaxOutGoing")),
    {"Execute", &readExecute, &printExecute, &resetMember<&MiscSection::Terminal, Settings>},
    text<&MiscSection::EMSILog>("EMSILog"),
    text<&MiscSection::LogName>("LogName", "Kolok!.Log"),
    text<&MiscSection::Password>("Password", "Kolok!.Pwd"),
    {"BaseName", &readBaseName, &printMember<&MiscSection::BaseName, Settings>,
     &resetMember<&MiscSection::BaseName, Settings>},
    {"Frame", &readFrame, &printFrame, &resetMember<&MiscSection::FrameAt, Settings>},
    text<&MiscSection::Schedule>("Schedule", "Kolok!.Sch"),
    text<&MiscSection::Compiled>("Compiled", "Kolok!.Scc"),
    number<&MiscSection::Trashhold>("Trashhold", 3600),
    choice<&MiscSection::Priority>("Priority", kPriorityWords, kPriorityValues,
                                   "IdleTime/Regular/TimeCritical/ForeGroundServer", 2),
    number<&MiscSection::ForeGroundDelta>("ForeGroundDelta"),
    number<&MiscSection::EmptyExit>("EmptyExit"),
    choice<&MiscSection::LogCharset>("LogCharset", kCharsetWords, nullptr, "CP866/UTF-8", 0,
                                     "CP866"),
};

// --- Modem

int readBaud(KeywordContext& c, Settings& s, const K& k) {
    TRY(c.r.readSpeed(s.modem.Baud, k.valueName(c)));
    s.lastSpeed = c.r.lastSpeed();
    return 0;
}
std::string printBaud(const Settings& s, const K&) {
    return std::to_string(s.modem.baudRate());
}

int readCollision(KeywordContext& c, Settings&, const K& k) {
    return c.r.readYesNo(c.p.collision, k.valueName(c));
}

int readWindowAt(KeywordContext& c, Settings& s, const K&) {
    TRY(c.r.readNumber(s.modem.WindowAtX, "X позиция"_cp));
    return c.r.readNumber(s.modem.WindowAtY, "Y позиция"_cp);
}
std::string printWindowAt(const Settings& s, const K&) {
    return std::to_string(s.modem.WindowAtX) + " " + std::to_string(s.modem.WindowAtY);
}
void resetWindowAt(Settings& s, const K& k, long long) {
    s.modem.WindowAtX = static_cast<std::uint32_t>(k.def);
    s.modem.WindowAtY = static_cast<std::uint32_t>(k.def2);
}

int readSpecial(KeywordContext& c, Settings& s, const K&) {
    SpecialPrefix p;
    TRY(c.r.readString(p.flag, "Флаг"_cp));
    TRY(c.r.readString(p.prefix, "Пpефикс"_cp));
    s.modem.Special.push_back(p);
    return 0;
}
std::string printSpecial(const Settings& s, const K&) {
    return joined(s.modem.Special, [](const SpecialPrefix& p) { return p.flag + "/" + p.prefix; });
}

constexpr const char* kFossilWords[] = {"Block", "Stream"};
constexpr const char* kFlowWords[] = {"HardWare", "SoftWare"};
constexpr int kFirstOfTwo[] = {1, 0};

constexpr K kModem[] = {
    number<&ModemSection::Port>("Port"),
    text<&ModemSection::Device>("Device"),
    {"Baud", &readBaud, &printBaud, &resetMember<&ModemSection::Baud, Settings>, nullptr, 6},
    asTyped(text<&ModemSection::Init>("Init")),
    asTyped(text<&ModemSection::Answer>("Answer")),
    asTyped(text<&ModemSection::HangUp>("HangUp")),
    asTyped(text<&ModemSection::DialPrefix>("DialPrefix")),
    asTyped(text<&ModemSection::DialSuffix>("DialSuffix")),
    asTyped(text<&ModemSection::AfterDial>("AfterDial")),
    number<&ModemSection::Carrier>("Carrier"),
    number<&ModemSection::Delay>("Delay"),
    named(number<&ModemSection::FailSafe>("FailSafe", 60000, 1000), "FailSafer"),
    number<&ModemSection::Monitor>("Monitor", 0, 1000),
    choice<&ModemSection::FOSSILBlock>("FOSSIL", kFossilWords, kFirstOfTwo, "Block/Stream", 1),
    choice<&ModemSection::HardwareFlow>("FlowControl", kFlowWords, kFirstOfTwo, "HardWare/SoftWare",
                                        1),
    yesNo<&ModemSection::BreakMode>("BreakMode", false),
    sectionDefault(flag<&Settings::flags1, flag1::Window>("Window", false)),
    yesNo<&ModemSection::QueueStats>("QueueStats", false),
    // Yes by default; the bit is only ever set (at the end of the section).
    {"Collision", &readCollision, &printFlag<&Settings::flags1, flag1::Collision>,
     &resetFlag<&Settings::flags1, flag1::Collision>},
    flag<&Settings::flags2, flag2::FuckingTelebit>("FuckingTelebit", false),
    textList<&ModemSection::ARQ>("ARQ"),
    {"WindowAt", &readWindowAt, &printWindowAt, &resetWindowAt, nullptr, 3, 3},
    number<&ModemSection::WindowOff>("WindowOff", 5),
    number<&ModemSection::MinInBound>("MinInBound"),
    number<&ModemSection::MinOutBound>("MinOutBound"),
    {"Special", &readSpecial, &printSpecial, &resetMember<&ModemSection::Special, Settings>},
};

// --- Protocol, EMSI

constexpr K kProtocol[] = {
    number<&ProtocolSection::ZStartBlock>("ZStartBlock"),
    number<&ProtocolSection::ZBaseTimeOut>("ZBaseTimeOut", 120),
    number<&ProtocolSection::ZCheckCpsAfter>("ZCheckCpsAfter"),
    timeOuts<&ProtocolSection::ZTimeOut>("ZTimeOut", "ZTimeOut"),
    timeOuts<&ProtocolSection::ZMinOutCps>("ZMinOutCps", "Исходящий минимальный СВС"_cp),
    timeOuts<&ProtocolSection::ZMinInCps>("ZMinInCps", "Входящий минимальный СВС"_cp),
};

constexpr K kEmsi[] = {
    addressList<&EmsiSection::Address>("Address"),
    text<&EmsiSection::System>("System", "System"),
    text<&EmsiSection::SysOp>("SysOp", "SysOp"),
    text<&EmsiSection::Place>("Place", "Unknown city"),
    text<&EmsiSection::Phone>("Phone", "-Unpublished-"),
    text<&EmsiSection::Speed>("Speed", "300"),
    text<&EmsiSection::Flags>("Flags", "MO"),
    yesNo<&EmsiSection::BinkpPlain>("BinkpPlain", false),
};

// --- Video

template <int I> int readColour(KeywordContext& c, Settings& s, const K& k) {
    return c.r.readColour(s.video.colour[I], k.valueName(c));
}
template <int I> std::string printColour(const Settings& s, const K&) {
    return std::to_string(s.video.colour[I]);
}
template <int I> void resetColour(Settings& s, const K&, long long v) {
    s.video.colour[I] = static_cast<std::uint8_t>(v);
}
template <int I> constexpr K colour() {
    return {VideoSection::kColourNames[I], &readColour<I>, &printColour<I>, &resetColour<I>};
}

constexpr const char* kVideoModes[] = {
    "C80",     "C4350",   "MONO",    "BW80",    "C80X28", "C80X43", "C80X50", "C80X60",
    "BW80X28", "BW80X43", "BW80X50", "BW80X60", "MONO28", "MONO43", "MONO50", "MONO60"};
constexpr int kVideoModeNumbers[] = {3, 64, 7, 2, 16, 17, 18, 19, 28, 29, 30, 31, 34, 35, 36, 37};

template <int... I> constexpr auto makeVideo(std::integer_sequence<int, I...>) {
    return std::array<K, sizeof...(I) + 1>{
        choice<&VideoSection::VideoMode>("VideoMode", kVideoModes, kVideoModeNumbers,
                                         "C80/C4350/MONO/BW80/C80X28/C80X43/C80X50/C80X60/"
                                         "BW80X28/BW80X43/BW80X50/BW80X60/MONO28/MONO43/"
                                         "MONO50/MONO60"),
        colour<I>()...};
}
constexpr auto kVideo = makeVideo(std::make_integer_sequence<int, VideoSection::kColours>());

// --- Translate, XLAT

int readArea(KeywordContext& c, Settings& s, const K&) {
    AreaTranslation a;
    TRY(c.r.readString(a.area, "Код города"_cp));
    TRY(c.r.readString(a.translation, "Трансляция"_cp));
    s.translate.Area.push_back(a);
    return 0;
}
std::string printArea(const Settings& s, const K&) {
    return joined(s.translate.Area,
                  [](const AreaTranslation& a) { return a.area + "/" + a.translation; });
}

constexpr K kTranslate[] = {
    named(text<&TranslateSection::Local>("Local"), "Код Вашего города"_cp),
    named(text<&TranslateSection::Country>("Country"), "Код Вашей страны"_cp),
    named(text<&TranslateSection::International>("International"), "Код международного вызова"_cp),
    {"Area", &readArea, &printArea, &resetMember<&TranslateSection::Area, Settings>},
};

template <bool In> int readCode(KeywordContext& c, Settings& s, const K&) {
    std::array<std::uint16_t, 256>& table = In ? s.xlat.in : s.xlat.out;
    std::uint32_t from, to;
    TRY(c.r.readNumber(from, "Оригинальный код"_cp));
    TRY(c.r.readNumber(to, "Транслированный код"_cp));
    if (from > 255) {
        c.r.say(CP_FMT("Оригинальный код `%d' больший 255 в строке %d игнорирую.\n",
                       static_cast<int>(std::min<std::uint32_t>(from, INT32_MAX)), c.r.line()));
    } else if (to > 255) {
        c.r.say(CP_FMT("Транслированный код `%d' больший 255 в строке %d игнорирую.\n",
                       static_cast<int>(std::min<std::uint32_t>(to, INT32_MAX)), c.r.line()));
    } else {
        table[from] = static_cast<std::uint16_t>(to);
    }
    return 0;
}
template <bool In> std::string printCodes(const Settings& s, const K&) {
    const std::array<std::uint16_t, 256>& table = In ? s.xlat.in : s.xlat.out;
    std::string out;
    for (int i = 0; i < 256; ++i)
        if (table[i] != 0xFFFF)
            out += (out.empty() ? "" : " ") + std::to_string(i) + "/" + std::to_string(table[i]);
    return out;
}
template <bool In> void resetCodes(Settings& s, const K&, long long) {
    (In ? s.xlat.in : s.xlat.out).fill(0xFFFF);
}

template <int Kind> int readWordPair(KeywordContext& c, Settings& s, const K&) {
    WordPair w;
    w.kind = Kind;
    TRY(c.r.readString(w.from, "Исходное слово"_cp));
    TRY(c.r.readString(w.to, "Слово замены"_cp));
    s.xlat.words.push_back(w);
    return 0;
}
template <int Kind> std::string printWordPairs(const Settings& s, const K&) {
    std::string out;
    for (const WordPair& w : s.xlat.words)
        if (w.kind == Kind) out += (out.empty() ? "" : " ") + w.from + "/" + w.to;
    return out;
}
void resetWordPairs(Settings& s, const K&, long long) {
    s.xlat.words.clear();
}

constexpr K kXlat[] = {
    {"In", &readCode<true>, &printCodes<true>, &resetCodes<true>},
    {"Out", &readCode<false>, &printCodes<false>, &resetCodes<false>},
    {"Answer", &readWordPair<2>, &printWordPairs<2>, &resetWordPairs},
    {"Display", &readWordPair<0>, &printWordPairs<0>, &noReset}, // Answer clears the pairs
    text<&XlatSection::XLATfile>("XLATfile"),
};

// --- Process

template <auto M> int readProcessItem(KeywordContext& c, Settings& s, const K&) {
    return c.p.processItem(s.process.*M);
}
template <auto M> std::string printProcessItems(const Settings& s, const K&) {
    return joined(s.process.*M, [](const ProcessItem& p) {
        std::ostringstream out;
        p.printOn(out);
        std::string t = out.str();
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    });
}

int readProcessFlag(KeywordContext& c, Settings& s, const K&) {
    std::string name;
    TRY(c.r.readString(name, "Flag"));
    TRY(completeFlagName(name, c.r, c.p.actionContext("Process")));
    SchedRecord rec;
    rec.Name = name;
    TRY(c.p.action(rec, "Process"));
    s.process.Flag.push_back(std::move(rec));
    return 0;
}
std::string printProcessFlags(const Settings& s, const K&) {
    return joined(s.process.Flag, [](const SchedRecord& r) { return shown(r); });
}

constexpr const char* kOnceWords[] = {"Once", "Multi"};

constexpr K kProcess[] = {
    {"Online", &readProcessItem<&ProcessSection::Online>,
     &printProcessItems<&ProcessSection::Online>, &resetMember<&ProcessSection::Online, Settings>},
    {"After", &readProcessItem<&ProcessSection::After>, &printProcessItems<&ProcessSection::After>,
     &resetMember<&ProcessSection::After, Settings>},
    sectionDefault(flagChoice<&Settings::flags1, flag1::ProcessOnce>(
        "Process", kOnceWords, kFirstOfTwo, "Once/Multi", false)),
    {"Flag", &readProcessFlag, &printProcessFlags, &resetMember<&ProcessSection::Flag, Settings>},
};

// --- FREQ, EchoSplit

template <int Tree> int readFreqPath(KeywordContext& c, Settings& s, const K&) {
    Alias a;
    a.tree = Tree;
    TRY(c.r.readString(a.path, a.tree ? "путь к деpеву"_cp : "путь к файлам"_cp));
    if (a.path.empty() || a.path.back() != '/') a.path.push_back('/');
    s.freq.paths.push_back(std::move(a));
    return 0;
}
template <int Tree> std::string printFreqPaths(const Settings& s, const K&) {
    std::string out;
    for (const Alias& a : s.freq.paths)
        if (a.tree == Tree) out += (out.empty() ? "" : " ") + a.path;
    return out;
}
void resetFreqPaths(Settings& s, const K&, long long) {
    s.freq.paths.clear();
}

int readAlias(KeywordContext& c, Settings& s, const K&) {
    Alias a;
    std::string name;
    TRY(c.r.readString(name, "Альяс"_cp));
    TRY(c.r.readString(a.path, "Имя файла"_cp));
    a.name = name;
    s.freq.aliases.push_back(std::move(a));
    return 0;
}
std::string printAliases(const Settings& s, const K&) {
    return joined(s.freq.aliases,
                  [](const Alias& a) { return a.name.value_or("") + "/" + a.path; });
}

constexpr const char* kFreqWords[] = {"Yes", "No", "Listed", "Protected"};
constexpr int kFreqModes[] = {4, 0, 1, 2};

constexpr K kFreq[] = {
    sectionDefault(number<&FreqSection::SessionTime>("SessionTime")),
    sectionDefault(number<&FreqSection::SessionSize>("SessionSize")),
    sectionDefault(number<&FreqSection::DayTime>("DayTime")),
    sectionDefault(number<&FreqSection::DaySize>("DaySize")),
    sectionDefault(number<&FreqSection::WeekTime>("WeekTime")),
    sectionDefault(number<&FreqSection::WeekSize>("WeekSize")),
    sectionDefault(number<&FreqSection::MonthTime>("MonthTime")),
    sectionDefault(number<&FreqSection::MonthSize>("MonthSize")),
    choice<&FreqSection::FREQ>("FREQ", kFreqWords, kFreqModes, "Yes/No/Listed/Protected"),
    window<&FreqSection::Time>("Time", kBadTime),
    {"Path", &readFreqPath<0>, &printFreqPaths<0>, &resetFreqPaths},
    {"Tree", &readFreqPath<1>, &printFreqPaths<1>, &noReset}, // Path clears the list
    {"Alias", &readAlias, &printAliases, &resetMember<&FreqSection::aliases, Settings>},
    text<&FreqSection::BaseFile>("BaseFile", "Kolok!.Frq"),
    number<&FreqSection::MinBaud>("MinBaud"),
    text<&FreqSection::Policy>("Policy"),
    flag<&Settings::flags1, flag1::ASyncProcessor>("ASyncProcessor", true),
};

constexpr K kEchoSplit[] = {
    number<&EchoSplitSection::Size>("Size"),
    number<&EchoSplitSection::Circle>("Circle", 600),
    flag<&Settings::flags1, flag1::SplitDelete>("Delete", false),
};

// --- External

template <auto M> int readActionPair(KeywordContext& c, Settings& s, const K& k) {
    ActionPair p;
    TRY(c.r.readString(p.text, k.word));
    TRY(c.p.action(p.action));
    (s.external.*M).push_back(std::move(p));
    return 0;
}
template <auto M> std::string printActionPairs(const Settings& s, const K&) {
    return joined(s.external.*M,
                  [](const ActionPair& p) { return p.text + " " + shown(p.action); });
}

int readRunBBS(KeywordContext& c, Settings& s, const K&) {
    SchedRecord rec;
    TRY(c.p.action(rec));
    s.external.RunBBS = std::move(rec);
    return 0;
}

constexpr K kExternal[] = {
    flag<&Settings::flags2, flag2::BBS>("BBS", false),
    window<&ExternalSection::Time>("Time", kBadTime),
    number<&ExternalSection::MinBaud>("MinBaud"),
    {"Connect", &readActionPair<&ExternalSection::Connect>,
     &printActionPairs<&ExternalSection::Connect>,
     &resetMember<&ExternalSection::Connect, Settings>},
    {"HandShake", &readActionPair<&ExternalSection::HandShake>,
     &printActionPairs<&ExternalSection::HandShake>,
     &resetMember<&ExternalSection::HandShake, Settings>},
    {"RunBBS", &readRunBBS, &printMember<&ExternalSection::RunBBS, Settings>,
     &resetMember<&ExternalSection::RunBBS, Settings>},
};

constexpr KeywordTable<Settings> kGlobal[] = {
    {"Miscellaneous", kMisc},
    {"Modem", kModem},
    {"Protocol", kProtocol},
    {"EMSI", kEmsi},
    {"Video", kVideo, "VideoMode/<раскрашиваемый элемент>"_cp},
    {"Translate", kTranslate},
    {"XLAT", kXlat},
    {"Process", kProcess},
    {"FREQ", kFreq},
    {"EchoSplit", kEchoSplit},
    {"External", kExternal},
};

// --- the per-system section and its Hidden entries

using SK = Keyword<SystemSection>;

constexpr const char* kFlavourWords[] = {"Hold", "Normal", "Crash"};
constexpr int kFlavours[] = {Hold, Normal, Crash};

template <auto M> int readSystemAction(KeywordContext& c, SystemSection& s, const SK&) {
    SchedRecord rec;
    TRY(c.p.action(rec));
    s.*M = std::move(rec);
    return 0;
}

int readHidden(KeywordContext& c, SystemSection& s, const SK&) {
    return c.p.hidden(s);
}
std::string printHidden(const SystemSection& s, const SK&) {
    return std::to_string(s.Hidden.size());
}

constexpr SK kSystem[] = {
    choice<&SystemSection::Mode>("Mode", kFlavourWords, kFlavours, "Hold/Normal/Crash", Normal),
    asTyped(secret(text<&SystemSection::Password>("Password"))),
    asTyped(text<&SystemSection::Flags>("Flags")),
    asTyped(text<&SystemSection::Phone>("Phone")),
    asTyped(text<&SystemSection::Dial>("Dial")),
    number<&SystemSection::Carrier>("Carrier"), // the Modem section's wait when not given
    number<&SystemSection::MaxInComing>("MaxInComing"),
    number<&SystemSection::MaxOutGoing>("MaxOutGoing"),
    number<&SystemSection::MaxTry>("MaxTry"),
    asTyped(directory<&SystemSection::HoldBox, false>("Hold")),
    asTyped(directory<&SystemSection::CrashBox, false>("Crash")),
    asTyped(directory<&SystemSection::NormalBox, false>("Normal")),
    directory<&SystemSection::InBound, true>("InBound"),
    addressList<&SystemSection::Address>("Address"),
    {"BeforeCall", &readSystemAction<&SystemSection::BeforeCall>,
     &printMember<&SystemSection::BeforeCall, SystemSection>,
     &resetMember<&SystemSection::BeforeCall, SystemSection>},
    {"AfterCall", &readSystemAction<&SystemSection::AfterCall>,
     &printMember<&SystemSection::AfterCall, SystemSection>,
     &resetMember<&SystemSection::AfterCall, SystemSection>},
    {"Do", &readSystemAction<&SystemSection::Do>, &printMember<&SystemSection::Do, SystemSection>,
     &resetMember<&SystemSection::Do, SystemSection>},
    window<&SystemSection::Time>("Time", kSystemBadTime),
    {"Hidden", &readHidden, &printHidden, &resetMember<&SystemSection::Hidden, SystemSection>},
    yesNo<&SystemSection::Binkp>("Binkp", false),
};

constexpr Keyword<HiddenEntry> kHidden[] = {
    text<&HiddenEntry::Phone>("Phone"),
    text<&HiddenEntry::Dial>("Dial"),
    number<&HiddenEntry::Carrier>("Carrier"),
    window<&HiddenEntry::Time>("Time", kSystemBadTime),
};

constexpr KeywordTable<SystemSection> kSystemTable{"<address>", kSystem};
constexpr KeywordTable<HiddenEntry> kHiddenTable{"Hidden", kHidden, "Phone/Carrier/Wait/Time"};

// The parser keeps a bit per row of a section.
constexpr bool rowsFitTheBits() {
    for (const auto& t : kGlobal)
        if (t.rows.size() > 64) return false;
    return kSystemTable.rows.size() <= 64 && kHiddenTable.rows.size() <= 64;
}
static_assert(rowsFitTheBits());

} // namespace
} // namespace keyword

template <class T> const Keyword<T>* KeywordTable<T>::find(std::string_view word) const {
    for (const Keyword<T>& k : rows)
        if (word.size() == std::string_view(k.word).size() && BEGIN(k.word, word)) return &k;
    return nullptr;
}
template struct KeywordTable<Settings>;
template struct KeywordTable<SystemSection>;
template struct KeywordTable<HiddenEntry>;

std::span<const KeywordTable<Settings>> globalKeywordTables() {
    return keyword::kGlobal;
}

const KeywordTable<Settings>& globalKeywordTable(std::string_view section) {
    for (const auto& t : keyword::kGlobal)
        if (section == t.section) return t;
    throw std::logic_error("no keyword table " + std::string(section));
}

const KeywordTable<SystemSection>& systemKeywordTable() {
    return keyword::kSystemTable;
}
const KeywordTable<HiddenEntry>& hiddenKeywordTable() {
    return keyword::kHiddenTable;
}

void forEachSetting(const Settings& s, const SettingVisitor& visit) {
    for (const auto& t : keyword::kGlobal)
        for (const auto& k : t.rows)
            visit(t.section, k.word, k.printed(s));
}

void forEachSetting(const SystemSection& s, const SettingVisitor& visit) {
    for (const auto& k : keyword::kSystem)
        visit(keyword::kSystemTable.section, k.word, k.printed(s));
    for (const HiddenEntry& h : s.Hidden)
        for (const auto& k : keyword::kHidden)
            visit(keyword::kHiddenTable.section, k.word, k.printed(h));
}

void applyKeywordDefaults(Settings& s) {
    for (const auto& t : keyword::kGlobal)
        t.setDefaults(s);
}

template <class T>
int SectionParser::readKeywords(const KeywordTable<T>& table, T& target, std::uint64_t* seen) {
    std::uint64_t given = 0;
    KeywordContext c{r_, *this, {}};
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        const Keyword<T>* k = table.find(r_.token());
        if (!k) return table.unknown ? r_.expected(table.unknown) : 3;
        given |= std::uint64_t{1} << (k - table.rows.data());
        c.typed = r_.token();
        TRY(k->read(c, target, *k));
    }
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const Keyword<T>& k = table.rows[i];
        if ((k.flags & kKeywordSectionDefault) && !(given & (std::uint64_t{1} << i)))
            k.reset(target, k, k.sectionDef);
    }
    if (seen) *seen = given;
    return 0;
}
template int SectionParser::readKeywords(const KeywordTable<Settings>&, Settings&, std::uint64_t*);
template int SectionParser::readKeywords(const KeywordTable<SystemSection>&, SystemSection&,
                                         std::uint64_t*);
template int SectionParser::readKeywords(const KeywordTable<HiddenEntry>&, HiddenEntry&,
                                         std::uint64_t*);

} // namespace kolok
