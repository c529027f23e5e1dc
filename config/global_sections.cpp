// The sections of single global values: Miscellaneous, Modem, Protocol, EMSI and Video.
#include <algorithm>
#include <climits>

#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

namespace {

std::uint32_t times(std::uint32_t v, std::uint32_t factor) {
    const std::uint64_t p = static_cast<std::uint64_t>(v) * factor;
    return p > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(p);
}

std::uint16_t short16(std::uint32_t v) {
    return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v);
}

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

struct FlagKeyword {
    const char* word;
    int wordIndex; // 1 or 2
    std::uint8_t bit;
};

} // namespace

bool SectionParser::is(const char* word) const {
    const std::string& t = r_.token();
    return t.size() == std::string_view(word).size() && BEGIN(word, t);
}

int SectionParser::miscellaneous() {
    static constexpr FlagKeyword kFlags[] = {
        {"ZDebug", 1, flag1::ZDebug},
        {"EMSIDebug", 1, flag1::EMSIDebug},
        {"PasswordAbort", 1, flag1::PasswordAbort},
        {"DiscardPartialPKT", 2, flag2::DiscardPartialPKT},
        {"DOSTime", 2, flag2::DOSTime},
        {"HoldOnCall", 2, flag2::HoldOnCall},
        {"ScanBefore", 2, flag2::ScanBefore},
        {"ScanAfter", 2, flag2::ScanAfter},
        {"RetryAfterExtern", 2, flag2::RetryAfterExtern},
    };
    MiscSection& m = s_.misc;
    // Stored at the end of the section; absent keywords give these.
    std::uint32_t waitMailer = 0, maxIn = 0, maxOut = 0;
    std::optional<WorkTime> zmh, callTime, answerTime;
    bool sound = true, alarm = true;
    std::uint8_t f1 = s_.flags1, f2 = s_.flags2;
    const char* badTime = "`%s' неверное время в строке %d\n"_cp;

    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        bool matched = false;
        for (const FlagKeyword& f : kFlags) {
            if (!is(f.word)) continue;
            bool v;
            TRY(r_.readYesNo(v, f.word));
            std::uint8_t& w = f.wordIndex == 1 ? f1 : f2;
            w = v ? (w | f.bit) : (w & ~f.bit);
            matched = true;
            break;
        }
        if (matched) continue;
        if (is("Circle")) {
            std::uint32_t max, min;
            TRY(r_.readNumber(max, "CircleMax"));
            TRY(r_.readNumber(min, "CircleMin"));
            if (max < min) {
                r_.say(CP_FMT("CircleMin больше CircleMax в строке %d. Исправлено!\n", r_.line()));
                std::swap(max, min);
            }
            m.CircleMax = max;
            m.CircleMin = min;
        } else if (is("ReScan")) {
            TRY(r_.readNumber(m.ReScan, "ReScan"));
        } else if (is("LogBuffer")) {
            std::uint32_t kb;
            TRY(r_.readNumber(kb, "LogBuffer"));
            m.LogBuffer = times(kb, 1024);
        } else if (is("BSYMaxAge")) {
            std::uint32_t hours;
            TRY(r_.readNumber(hours, "BSYMaxAge"));
            m.BSYMaxAge = times(hours, 3600);
        } else if (is("BSYCheck")) {
            TRY(r_.readNumber(m.BSYCheck, "BSYCheck"));
        } else if (is("InBound")) {
            TRY(r_.readDirectory(m.InBound, "InBound", true));
        } else if (is("Protected")) {
            std::string d;
            TRY(r_.readDirectory(d, "Protected", true));
            m.Protected = d;
        } else if (is("OutBound")) {
            std::string d;
            TRY(r_.readString(d, "OutBound"));
            if (hasExtension(d)) {
                r_.say(CP_FMT("Строка %d, в OutBound не допускается расширения файла\n", r_.line()));
                return 2;
            }
            TRY(r_.finishDirectory(d, true));
            m.OutBound = d;
            TRY(r_.readNumber(m.OutBoundZone, "Zone"));
        } else if (is("Flags")) {
            std::string d;
            TRY(r_.readDirectory(d, "Flags", true));
            m.Flags = d;
        } else if (is("TBoxes")) {
            std::string d;
            TRY(r_.readDirectory(d, "TBoxes", false));
            m.TBoxes = d;
        } else if (is("TimeSlice")) {
            TRY(r_.readYesNo(m.TimeSlice, "TimeSlice"));
        } else if (is("Sound")) {
            TRY(r_.readYesNo(sound, "Sound"));
        } else if (is("Alarm")) {
            TRY(r_.readYesNo(alarm, "Alarm"));
        } else if (is("ZMH")) {
            TRY(r_.readTime(zmh, "ZMH", badTime));
        } else if (is("CallTime")) {
            TRY(r_.readTime(callTime, "CallTime", badTime));
        } else if (is("AnswerTime")) {
            TRY(r_.readTime(answerTime, "AnswerTime", badTime));
        } else if (is("ReDial")) {
            TRY(r_.readNumber(m.ReDial, "ReDial"));
        } else if (is("MaxTry")) {
            TRY(r_.readNumber(m.MaxTry, "MaxTry"));
        } else if (is("WaitMailer")) {
            TRY(r_.readNumber(waitMailer, "WaitMailer"));
        } else if (is("MaxInComing")) {
            TRY(r_.readNumber(maxIn, "MaxInComing"));
        } else if (is("MaxOutGoing")) {
            TRY(r_.readNumber(maxOut, "MaxOutGoing"));
        } else if (is("Execute")) {
            TRY(r_.readMode(m.Terminal));
        } else if (is("EMSILog")) {
            std::string v;
            TRY(r_.readString(v, "EMSILog"));
            m.EMSILog = v;
        } else if (is("LogName")) {
            TRY(r_.readString(m.LogName, "LogName"));
        } else if (is("Password")) {
            TRY(r_.readString(m.Password, "Password"));
        } else if (is("BaseName")) {
            std::string v;
            TRY(r_.readString(v, "BaseName"));
            if (!r_.sandbox()) MAKEFILEPATH(v); // a failure shows when the base is written
            m.BaseName = v;
        } else if (is("Frame")) {
            Frame f;
            TRY(r_.readNumber(f.x, "X позиция"_cp));
            TRY(r_.readNumber(f.y, "Y позиция"_cp));
            TRY(r_.readNumber(f.width, "Шиpина"_cp));
            TRY(r_.readNumber(f.height, "Высота"_cp));
            m.FrameAt = f;
            // A terminal window cannot be moved or sized by the program.
            r_.say(CP_FMT("ПРЕДУПРЕЖДЕНИЕ: Frame для %s сессий игнорируется\n", "full-screen"));
        } else if (is("Schedule")) {
            TRY(r_.readString(m.Schedule, "Schedule"));
        } else if (is("Compiled")) {
            TRY(r_.readString(m.Compiled, "Compiled"));
        } else if (is("Trashhold")) {
            TRY(r_.readNumber(m.Trashhold, "Trashhold"));
        } else if (is("Priority")) {
            int i;
            TRY(r_.readWord(i, {"IdleTime", "Regular", "TimeCritical", "ForeGroundServer"},
                            "IdleTime/Regular/TimeCritical/ForeGroundServer", "Priority"));
            m.Priority = i + 1;
        } else if (is("ForeGroundDelta")) {
            TRY(r_.readNumber(m.ForeGroundDelta, "ForeGroundDelta"));
        } else if (is("EmptyExit")) {
            TRY(r_.readNumber(m.EmptyExit, "EmptyExit"));
        } else if (is("LogCharset")) {
            int i;
            TRY(r_.readWord(i, {"CP866", "UTF-8"}, "CP866/UTF-8", "LogCharset"));
            m.LogCharset = i == 0 ? "CP866" : "UTF-8";
        } else {
            return 3;
        }
    }
    m.WaitMailer = times(waitMailer, 1000);
    m.MaxInComing = short16(maxIn);
    m.MaxOutGoing = short16(maxOut);
    m.ZMH = std::move(zmh);
    m.CallTime = std::move(callTime);
    m.AnswerTime = std::move(answerTime);
    s_.flags1 = f1;
    s_.flags2 = f2;
    m.Sound = sound;
    m.Alarm = alarm;
    ++miscSections;
    ++s_.fixedSections;
    return 0;
}

int SectionParser::modem() {
    ModemSection& m = s_.modem;
    bool window = false, collision = true;
    std::uint8_t f2 = s_.flags2;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Port")) {
            std::uint32_t v;
            TRY(r_.readNumber(v, "Port"));
            m.Port = v;
        } else if (is("Device")) {
            std::string v;
            TRY(r_.readString(v, "Device"));
            m.Device = v;
        } else if (is("Baud")) {
            TRY(r_.readSpeed(m.Baud, "Baud"));
            s_.lastSpeed = r_.lastSpeed();
        } else if (is("Init") || is("Answer") || is("HangUp") || is("DialPrefix") ||
                   is("DialSuffix") || is("AfterDial")) {
            std::optional<std::string>& field = is("Init")         ? m.Init
                                                : is("Answer")     ? m.Answer
                                                : is("HangUp")     ? m.HangUp
                                                : is("DialPrefix") ? m.DialPrefix
                                                : is("DialSuffix") ? m.DialSuffix
                                                                   : m.AfterDial;
            const std::string name = r_.token();
            std::string v;
            TRY(r_.readString(v, name.c_str()));
            field = v;
        } else if (is("Carrier")) {
            std::uint32_t v;
            TRY(r_.readNumber(v, "Carrier"));
            m.Carrier = short16(v);
        } else if (is("Delay")) {
            std::uint32_t v;
            TRY(r_.readNumber(v, "Delay"));
            m.Delay = short16(v);
        } else if (is("FailSafe")) {
            std::uint32_t v;
            TRY(r_.readNumber(v, "FailSafer"));
            m.FailSafe = times(v, 1000);
        } else if (is("Monitor")) {
            std::uint32_t v;
            TRY(r_.readNumber(v, "Monitor"));
            m.Monitor = times(v, 1000);
        } else if (is("FOSSIL")) {
            int i;
            TRY(r_.readWord(i, {"Block", "Stream"}, "Block/Stream", "FOSSIL"));
            m.FOSSILBlock = i == 0;
        } else if (is("FlowControl")) {
            int i;
            TRY(r_.readWord(i, {"HardWare", "SoftWare"}, "HardWare/SoftWare", "FlowControl"));
            m.HardwareFlow = i == 0;
        } else if (is("BreakMode")) {
            TRY(r_.readYesNo(m.BreakMode, "BreakMode"));
        } else if (is("Window")) {
            TRY(r_.readYesNo(window, "Window"));
        } else if (is("QueueStats")) {
            TRY(r_.readYesNo(m.QueueStats, "QueueStats"));
        } else if (is("Collision")) {
            TRY(r_.readYesNo(collision, "Collision"));
        } else if (is("FuckingTelebit")) {
            bool v;
            TRY(r_.readYesNo(v, "FuckingTelebit"));
            f2 = v ? (f2 | flag2::FuckingTelebit) : (f2 & ~flag2::FuckingTelebit);
        } else if (is("ARQ")) {
            std::string v;
            TRY(r_.readString(v, "ARQ"));
            m.ARQ.push_back(v);
        } else if (is("WindowAt")) {
            TRY(r_.readNumber(m.WindowAtX, "X позиция"_cp));
            TRY(r_.readNumber(m.WindowAtY, "Y позиция"_cp));
        } else if (is("WindowOff")) {
            TRY(r_.readNumber(m.WindowOff, "WindowOff"));
        } else if (is("MinInBound")) {
            TRY(r_.readNumber(m.MinInBound, "MinInBound"));
        } else if (is("MinOutBound")) {
            TRY(r_.readNumber(m.MinOutBound, "MinOutBound"));
        } else if (is("Special")) {
            SpecialPrefix p;
            TRY(r_.readString(p.flag, "Флаг"_cp));
            TRY(r_.readString(p.prefix, "Пpефикс"_cp));
            m.Special.push_back(p);
        } else {
            return 3;
        }
    }
    s_.flags1 = window ? (s_.flags1 | flag1::Window) : (s_.flags1 & ~flag1::Window);
    if (collision) s_.flags1 |= flag1::Collision; // never cleared here
    s_.flags2 = f2;
    ++modemSections;
    ++s_.fixedSections;
    if (hooks_.createLine) hooks_.createLine(s_);
    return 0;
}

int SectionParser::timeOutPair(std::vector<TimeOut>& list, const char* valueName) {
    std::uint32_t speed, value;
    TRY(r_.readNumber(speed, "Скоpость"_cp));
    TRY(r_.readNumber(value, valueName));
    TimeOut t(speed, value);
    list.insert(std::upper_bound(list.begin(), list.end(), t), t);
    return 0;
}

int SectionParser::protocol() {
    ProtocolSection& p = s_.protocol;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("ZStartBlock")) {
            TRY(r_.readNumber(p.ZStartBlock, "ZStartBlock"));
        } else if (is("ZBaseTimeOut")) {
            TRY(r_.readNumber(p.ZBaseTimeOut, "ZBaseTimeOut"));
        } else if (is("ZCheckCpsAfter")) {
            TRY(r_.readNumber(p.ZCheckCpsAfter, "ZCheckCpsAfter"));
        } else if (is("ZTimeOut")) {
            TRY(timeOutPair(p.ZTimeOut, "ZTimeOut"));
        } else if (is("ZMinOutCps")) {
            TRY(timeOutPair(p.ZMinOutCps, "Исходящий минимальный СВС"_cp));
        } else if (is("ZMinInCps")) {
            TRY(timeOutPair(p.ZMinInCps, "Входящий минимальный СВС"_cp));
        } else {
            return 3;
        }
    }
    return 0;
}

int SectionParser::emsi() {
    EmsiSection& e = s_.emsi;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Address")) {
            TRY(r_.readAddress(e.Address, defaultAddress()));
        } else if (is("System")) {
            TRY(r_.readString(e.System, "System"));
        } else if (is("SysOp")) {
            TRY(r_.readString(e.SysOp, "SysOp"));
        } else if (is("Place")) {
            TRY(r_.readString(e.Place, "Place"));
        } else if (is("Phone")) {
            TRY(r_.readString(e.Phone, "Phone"));
        } else if (is("Speed")) {
            TRY(r_.readString(e.Speed, "Speed"));
        } else if (is("Flags")) {
            TRY(r_.readString(e.Flags, "Flags"));
        } else {
            return 3;
        }
    }
    if (!e.Address.empty()) {
        default_ = e.Address.front();
        haveDefault_ = true;
    }
    return 0;
}

int SectionParser::video() {
    static constexpr const char* kModes[] = {
        "C80",     "C4350",   "MONO",    "BW80",    "C80X28", "C80X43", "C80X50", "C80X60",
        "BW80X28", "BW80X43", "BW80X50", "BW80X60", "MONO28", "MONO43", "MONO50", "MONO60"};
    static constexpr int kModeNumbers[] = {3,  64, 7,  2,  16, 17, 18, 19,
                                           28, 29, 30, 31, 34, 35, 36, 37};
    VideoSection& v = s_.video;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("VideoMode")) {
            int i;
            TRY(r_.readWord(i, std::vector<const char*>(std::begin(kModes), std::end(kModes)),
                            "C80/C4350/MONO/BW80/C80X28/C80X43/C80X50/C80X60/BW80X28/BW80X43/"
                            "BW80X50/BW80X60/MONO28/MONO43/MONO50/MONO60",
                            "VideoMode"));
            v.VideoMode = kModeNumbers[i];
            continue;
        }
        int which = -1;
        for (int i = 0; i < VideoSection::kColours; ++i)
            if (is(VideoSection::kColourNames[i])) which = i;
        if (which < 0) return r_.expected("VideoMode/<раскрашиваемый элемент>"_cp);
        TRY(r_.readColour(v.colour[which], VideoSection::kColourNames[which]));
    }
    return 0;
}

} // namespace kolok
