#include "config/settings.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "core/helpers.h"

namespace kolok {

const char* const VideoSection::kColourNames[VideoSection::kColours] = {
    "Status",     "StatusLampOn", "StatusLampOff", "Border",     "Action",
    "ActionBold", "Abort",        "PopUp",         "PopUpItem",  "PopUpBold",
    "Terminal",   "Help",         "HelpBold",      "QueueCrash", "QueueNormal",
    "QueueHold",  "QueuePtr",     "ModemTo",       "ModemCtl"};

namespace {

std::shared_ptr<const Settings> gSettings;
std::atomic<bool> gPublished{false};

void text(std::ostream& out, const char* label, const std::optional<std::string>& v) {
    out << label << (v ? *v : std::string("<NULL>")) << "\n";
}
void text(std::ostream& out, const char* label, const std::string& v) {
    out << label << v << "\n";
}
template <class T> void value(std::ostream& out, const char* label, const T& v) {
    out << label << +v << "\n";
}
void yesNo(std::ostream& out, const char* label, bool v) {
    out << label << (v ? "Yes" : "No") << "\n";
}
void window(std::ostream& out, const char* label, const std::optional<WorkTime>& w) {
    out << label;
    if (w)
        w->printOn(out);
    else
        out << "<NULL>\n";
}
void action(std::ostream& out, const char* label, const std::optional<SchedRecord>& r) {
    out << label;
    if (r)
        r->printOn(out);
    else
        out << "<NULL>";
    out << "\n";
}

} // namespace

void TimeOut::printOn(std::ostream& out) const {
    out << "{{Speed:" << speed << "}{Value:" << value << "}}\n";
}

bool EnableItem::isEqual(const EnableItem& o) const {
    return text.size() == o.text.size() && BEGIN(text, o.text);
}

void EnableItem::printOn(std::ostream& out) const {
    static const char* const kNames[] = {"Unknown", "Address", "Flag"};
    out << "{{Type: " << (type >= 0 && type <= 2 ? kNames[type] : "*Who Unknown?*")
        << "}{Str:" << text << "}}\n";
}

void Alias::printOn(std::ostream& out) const {
    if (name)
        out << "{Alias `" << *name << "' as `" << path << "'}\n";
    else
        out << "{" << (tree ? "Tree" : "Path") << " `" << path << "'}\n";
}

void ProcessItem::printOn(std::ostream& out) const {
    static const char* const kKinds[] = {"?", "File", "Mask", "NetMail", "ArcMail", "Files"};
    static const char* const kActions[] = {"?", "Exec", "Create", "Run"};
    out << "{{Kind:" << (kind >= 1 && kind <= 5 ? kKinds[kind] : "?") << "}{Pattern:";
    STRITEM(out, pattern ? pattern->c_str() : nullptr);
    out << "}{Action:" << (action >= 1 && action <= 3 ? kActions[action] : "?") << "}{Text:";
    STRITEM(out, text);
    out << "}}\n";
}

void SystemSection::printOn(std::ostream& out) const {
    out << "{{Address:" << address.text() << "}{Mode:" << Mode
        << "}{Password:" << (Password ? "<set>" : "<NULL>")
        << "}{Phone:" << Phone.value_or("<NULL>") << "}{Dial:" << Dial.value_or("<NULL>")
        << "}{Flags:" << Flags.value_or("<NULL>") << "}{Carrier:" << Carrier
        << "}{MaxInComing:" << MaxInComing << "}{MaxOutGoing:" << MaxOutGoing
        << "}{MaxTry:" << MaxTry << "}{Hold:" << HoldBox.value_or("<NULL>")
        << "}{Normal:" << NormalBox.value_or("<NULL>") << "}{Crash:" << CrashBox.value_or("<NULL>")
        << "}{InBound:" << InBound.value_or("<NULL>") << "}{Addresses:";
    for (const auto& a : Address)
        out << " " << a.text();
    out << "}{Time:";
    if (Time)
        Time->printOn(out);
    else
        out << "<NULL>";
    for (const auto& h : Hidden)
        out << "{Hidden:" << h.Phone << "}{Dial:" << h.Dial.value_or("<NULL>")
            << "}{Wait:" << h.Carrier << "}";
    out << "}\n";
}

std::string ModemSection::devicePath() const {
    if (Device) return *Device;
    return "/dev/ttyS" + std::to_string(Port.value_or(1) ? Port.value_or(1) - 1 : 0);
}

std::uint32_t ModemSection::baudRate() const {
    static constexpr std::uint32_t kSpeeds[] = {300,   600,   1200,  2400,   4800,   9600,  19200,
                                                38400, 57600, 76800, 115200, 230400, 345600};
    return Baud >= 1 && Baud <= 13 ? kSpeeds[Baud - 1] : 9600;
}

const SystemSection* Settings::system(const FIDOAddress& a) const {
    for (auto it = systems.rbegin(); it != systems.rend(); ++it)
        if (it->address == a) return &*it;
    return nullptr;
}

void Settings::printOn(std::ostream& out) const {
    out << "*** Miscellenous:\n";
    out << "  DefAddress:  " << (defaultAddress() ? defaultAddress()->text() : "<NULL>") << "\n";
    value(out, "  Trashhold:   ", misc.Trashhold);
    value(out, "  CircleMin:   ", misc.CircleMin);
    value(out, "  CircleMax:   ", misc.CircleMax);
    value(out, "  ReDial:      ", misc.ReDial);
    value(out, "  ReScan:      ", misc.ReScan);
    value(out, "  EmptyExit:   ", misc.EmptyExit);
    value(out, "  WaitMailer:  ", misc.WaitMailer);
    value(out, "  MaxInComing: ", misc.MaxInComing);
    value(out, "  MaxOutGoing: ", misc.MaxOutGoing);
    value(out, "  MaxOutTry:   ", misc.MaxTry);
    value(out, "  Port:        ", modem.Port.value_or(0));
    value(out, "  Baud:        ", lastSpeed);
    yesNo(out, "  Sound:       ", misc.Sound);
    yesNo(out, "  Alarm:       ", misc.Alarm);
    yesNo(out, "  WinSlice:    ", misc.TimeSlice);
    yesNo(out, "  ZDebug:      ", ZDebug());
    yesNo(out, "  EMSIDebug:   ", EMSIDebug());
    yesNo(out, "  Collision:   ", Collision());
    yesNo(out, "  AsyncFreq:   ", ASyncProcessor());
    yesNo(out, "  SplitDelete: ", SplitDelete());
    yesNo(out, "  DiscardPKT:  ", DiscardPartialPKT());
    yesNo(out, "  HoldOnCall:  ", HoldOnCall());
    yesNo(out, "  DOSTime:     ", DOSTime());
    yesNo(out, "  ScanBefore:  ", ScanBefore());
    yesNo(out, "  ScanAfter:   ", ScanAfter());
    yesNo(out, "  PasswdAbort: ", PasswordAbort());
    value(out, "  StartBlock:  ", protocol.ZStartBlock);
    value(out, "  BaseTimeOut: ", protocol.ZBaseTimeOut);
    value(out, "  CheckAfter:  ", protocol.ZCheckCpsAfter);
    value(out, "  DefZone:     ", misc.OutBoundZone);
    value(out, "  SplitSize:   ", echoSplit.Size);
    value(out, "  SplitCircle: ", echoSplit.Circle);
    value(out, "  Priority:    ", misc.Priority);
    value(out, "  PriorDelta:  ", misc.ForeGroundDelta);
    value(out, "  LogBuffer:   ", misc.LogBuffer);
    value(out, "  BsyAge:      ", misc.BSYMaxAge);
    value(out, "  BsyCheck:    ", misc.BSYCheck);
    text(out, "  InBound:     ", misc.InBound);
    text(out, "  Protected:   ", misc.Protected);
    text(out, "  OutBound:    ", misc.OutBound);
    text(out, "  TBoxes:      ", misc.TBoxes);
    text(out, "  Flags:       ", misc.Flags);
    text(out, "  EMSILog:     ", misc.EMSILog);
    text(out, "  BaseName:    ", misc.BaseName);
    text(out, "  Schedule:    ", misc.Schedule);
    text(out, "  Compiled:    ", misc.Compiled);
    out << "  ModemWindow: " << modem.WindowAtX << "/" << modem.WindowAtY << "\n";
    out << "  Frame:       ";
    if (misc.FrameAt)
        out << misc.FrameAt->x << "/" << misc.FrameAt->y << "/" << misc.FrameAt->width << "/"
            << misc.FrameAt->height << "\n";
    else
        out << "<NULL>\n";
    text(out, "  LogCharset:  ", misc.LogCharset);
    text(out, "  Device:      ", modem.Device);

    out << "\n*** Video \n";
    value(out, "  VideoMode:     ", video.VideoMode);
    for (int i = 0; i < VideoSection::kColours; ++i) {
        std::string label = std::string("  ") + VideoSection::kColourNames[i] + ":";
        label.resize(17, ' ');
        value(out, label.c_str(), video.colour[i]);
    }
    out << "\n";
    window(out, "*** ZMH ", misc.ZMH);
    window(out, "*** AnswerTime ", misc.AnswerTime);
    window(out, "*** CallTime ", misc.CallTime);

    out << "\n*** BBS info:\n";
    yesNo(out, "  BBS:         ", BBS());
    value(out, "  MinBaud:     ", external.MinBaud);
    window(out, "*** BBSTime ", external.Time);
    action(out, "*** RunBBS ", external.RunBBS);

    out << "\n*** Freq info:\n";
    static const char* const kFreq[] = {"No", "Listed", "Protected", "?", "Yes"};
    out << "  FREQ:        " << (freq.FREQ >= 0 && freq.FREQ <= 4 ? kFreq[freq.FREQ] : "?") << "\n";
    text(out, "  FreqBase:    ", freq.BaseFile);
    out << "  SessionTime: " << freq.SessionTime << " sec.\n";
    value(out, "  SessionSize: ", freq.SessionSize);
    out << "  DayTime:     " << freq.DayTime << " sec.\n";
    value(out, "  DaySize:     ", freq.DaySize);
    out << "  WeekTime:    " << freq.WeekTime << " sec.\n";
    value(out, "  WeekSize:    ", freq.WeekSize);
    out << "  MonTime:     " << freq.MonthTime << " sec.\n";
    value(out, "  MonSize:     ", freq.MonthSize);
    text(out, "  FreqPolicy:  ", freq.Policy);
    window(out, "*** FREQTime ", freq.Time);
    out << "*** FREQAliases \n";
    for (const auto& a : freq.aliases)
        a.printOn(out);
    out << "*** FREQList \n";
    for (const auto& a : freq.paths)
        a.printOn(out);

    out << "\n*** SystemInfo:\n";
    text(out, "  Name:    ", emsi.System);
    text(out, "  SysOp:   ", emsi.SysOp);
    text(out, "  Place:   ", emsi.Place);
    text(out, "  Phone:   ", emsi.Phone);
    text(out, "  Baud:    ", emsi.Speed);
    text(out, "  Flags:   ", emsi.Flags);
    out << "  Addresses: ";
    for (const auto& a : emsi.Address)
        out << a.text() << " ";
    out << "\n";

    out << "\n*** Modem\n";
    value(out, "  MinInBound:  ", modem.MinInBound);
    value(out, "  MinOutBound: ", modem.MinOutBound);
    yesNo(out, "  Telebit:     ", FuckingTelebit());

    auto list = [&](const std::vector<TimeOut>& l, const char* none, const char* some) {
        out << "\n" << (l.empty() ? none : some) << "\n";
        for (const auto& t : l)
            t.printOn(out);
    };
    list(protocol.ZTimeOut, "*** No personel timeouts!", "*** TimeOuts list:");
    list(protocol.ZMinOutCps, "*** No zMinOutCps!", "*** zMinOutCps list:");
    list(protocol.ZMinInCps, "*** No zMinInCps!", "*** zMinInCps list:");
    out << "\n"
        << (modem.Special.empty() ? "*** No special preffixes!" : "*** preffix list:") << "\n";
    for (const auto& s : modem.Special)
        out << "{{Flag:" << s.flag << "}{Prefix:" << s.prefix << "}}\n";
    auto enables = [&](const std::vector<EnableItem>& l, const char* none, const char* some) {
        out << "\n" << (l.empty() ? none : some) << "\n";
        for (const auto& e : l)
            e.printOn(out);
    };
    enables(calls.Allowed, "*** No enabled calls specified!", "*** enabled calls:");
    enables(calls.Exept, "*** No disabled calls specified!", "*** disabled calls:");
    out << "\n*** Online list:\n";
    for (const auto& p : process.Online)
        p.printOn(out);
    out << "*** Process list:\n";
    for (const auto& p : process.After)
        p.printOn(out);
    out << "*** System list:\n";
    for (const auto& s : systems)
        s.printOn(out);
    out << "\n*** Keys list: " << keys.size() << " keys:\n";
    for (const auto& k : keys) {
        k.printOn(out);
        out << "\n";
    }
    out << "*** Flags list: " << process.Flag.size() << " flags:\n";
    for (const auto& f : process.Flag) {
        f.printOn(out);
        out << "\n";
    }
    out << "*** Connect list: " << external.Connect.size() << " items:\n";
    for (const auto& c : external.Connect) {
        out << c.text << " ";
        c.action.printOn(out);
        out << "\n";
    }
    out << "*** Handshake list: " << external.HandShake.size() << " items:\n";
    for (const auto& c : external.HandShake) {
        out << c.text << " ";
        c.action.printOn(out);
        out << "\n";
    }
    out << "*** XLAT " << xlat.words.size() << " words\n";
}

const Settings& settings() {
    const Settings* s = gSettings.get();
    if (!s) throw std::logic_error("settings read before they were published");
    return *s;
}

bool settingsPublished() {
    return gPublished.load();
}

void publishSettings(std::shared_ptr<const Settings> s) {
    // Set once, before the threads that read it start.
    gSettings = std::move(s);
    gPublished = gSettings != nullptr;
}

} // namespace kolok
