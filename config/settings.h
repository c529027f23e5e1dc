// The process-wide configuration values: every keyword of the global sections with its
// load-time default, the lists of the list sections and the per-system records. One instance
// is built while the configuration is read; afterwards it is published once and only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/action.h"
#include "config/system_section.h"
#include "config/work_time.h"
#include "core/address.h"
#include "core/object.h"

namespace kolok {

// Bits of the two flag words.
namespace flag1 {
inline constexpr std::uint8_t ZDebug = 0x01, EMSIDebug = 0x02, ProcessOnce = 0x04, Window = 0x08,
                              Collision = 0x10, ASyncProcessor = 0x20, SplitDelete = 0x40,
                              PasswordAbort = 0x80;
}
namespace flag2 {
inline constexpr std::uint8_t DiscardPartialPKT = 0x01, DOSTime = 0x02, FuckingTelebit = 0x04,
                              BBS = 0x08, HoldOnCall = 0x10, ScanBefore = 0x20, ScanAfter = 0x40,
                              RetryAfterExtern = 0x80;
}

// A speed and a value of the Protocol lists, kept sorted by speed.
class TimeOut : public Object {
  public:
    TimeOut(std::uint32_t speed, std::uint32_t value) : speed(speed), value(value) {}
    std::uint32_t speed = 0, value = 0;
    bool operator<(const TimeOut& o) const { return speed < o.speed; }
    int isA() const override { return 263; }
    const char* nameOf() const override { return "TimeOut"; }
    void printOn(std::ostream& out) const override; // "{{Speed:..}{Value:..}}" and a line end
};

// An entry of the call permission lists: a regular expression over addresses or flags.
class EnableItem : public Object {
  public:
    enum Type : int { Unknown = 0, AddressType = 1, FlagType = 2 };
    EnableItem(std::string text, int type) : text(std::move(text)), type(type) {}
    std::string text;
    int type = Unknown;
    bool isEqual(const EnableItem& o) const;
    int isA() const override { return 267; }
    const char* nameOf() const override { return "EnableItem"; }
    void printOn(std::ostream& out) const override;
};

// An entry of the file-request lists: a directory (Path or Tree) or an alias of a file.
class Alias : public Object {
  public:
    std::string path;
    std::optional<std::string> name; // the alias; none for directory entries
    int tree = 0;                    // 1 for a Tree entry
    int isA() const override { return 265; }
    const char* nameOf() const override { return "Alias"; }
    void printOn(std::ostream& out) const override;
};

// A Process item: what to do with received mail or files.
struct ProcessItem {
    enum Kind : int { File = 1, Mask = 2, NetMail = 3, ArcMail = 4, Files = 5 };
    enum Action : int { Exec = 1, Create = 2, Run = 3 };
    int kind = File;
    std::optional<std::string> pattern; // File and Mask
    int action = Exec;
    std::string text; // command line, or the flag file for Create
    void printOn(std::ostream& out) const;
};

struct SpecialPrefix {
    std::string flag, prefix;
};
struct AreaTranslation {
    std::string area, translation;
};
// A word pair of the XLAT section: kind 2 (Answer) or 0 (Display).
struct WordPair {
    int kind = 0;
    std::string from, to;
};
// A text with its action (Connect and HandShake lists).
struct ActionPair {
    std::string text;
    SchedRecord action;
};

struct Frame {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The values of the sections of single values; their defaults come from the keyword tables
// (config/keyword_tables.cpp) when Settings is made.
struct MiscSection {
    std::uint32_t CircleMax = 0, CircleMin = 0; // seconds
    std::uint32_t ReScan = 0;                   // seconds
    std::uint32_t LogBuffer = 0;                // bytes
    std::uint32_t BSYMaxAge = 0;                // seconds
    std::uint32_t BSYCheck = 0;
    std::string InBound;
    std::optional<std::string> Protected, OutBound, Flags, TBoxes;
    std::uint32_t OutBoundZone = 0; // also the default zone
    bool TimeSlice = false;
    bool Sound = false, Alarm = false; // Yes when the section is present
    std::optional<WorkTime> ZMH, CallTime, AnswerTime;
    std::uint32_t ReDial = 0, MaxTry = 0;
    std::uint32_t WaitMailer = 0; // milliseconds; 0 when the section lacks the keyword
    std::uint16_t MaxInComing = 0, MaxOutGoing = 0;
    bool Terminal = false; // Execute Terminal
    std::optional<std::string> EMSILog;
    std::string LogName;
    std::string Password; // the password file
    std::optional<std::string> BaseName;
    std::optional<Frame> FrameAt;
    std::string Schedule;
    std::string Compiled;
    std::uint32_t Trashhold = 0; // seconds
    int Priority = 0;            // 1 IdleTime, 2 Regular, 3 TimeCritical, 4 ForeGroundServer
    std::uint32_t ForeGroundDelta = 0;
    std::uint32_t EmptyExit = 0;
    std::string LogCharset; // "CP866" or "UTF-8"
};

struct ModemSection {
    std::optional<std::uint32_t> Port; // COM port counted from 1; required
    // Serial device path, or "tcp:[HOST:]PORT" for the virtual modem; without it Port N is
    // /dev/ttyS<N-1>.
    std::optional<std::string> Device;
    int Baud = 0; // speed code (6: 9600)
    std::optional<std::string> Init, Answer, HangUp, DialPrefix, DialSuffix, AfterDial;
    std::uint16_t Carrier = 0;  // seconds; 0 counts as 30
    std::uint16_t Delay = 0;    // milliseconds
    std::uint32_t FailSafe = 0; // milliseconds
    std::uint32_t Monitor = 0;  // milliseconds
    bool FOSSILBlock = false;   // FOSSIL Block (or Stream)
    bool HardwareFlow = false;  // FlowControl HardWare (or SoftWare)
    bool BreakMode = false;
    bool QueueStats = false;
    std::vector<std::string> ARQ; // after the built-in connect suffixes
    std::uint32_t WindowAtX = 0, WindowAtY = 0;
    std::uint32_t WindowOff = 0; // seconds
    std::uint32_t MinInBound = 0, MinOutBound = 0;
    std::vector<SpecialPrefix> Special;

    std::string devicePath() const; // Device, else /dev/ttyS<Port-1>
    std::uint32_t baudRate() const;
};

struct ProtocolSection {
    std::uint32_t ZStartBlock = 0, ZBaseTimeOut = 0, ZCheckCpsAfter = 0;
    std::vector<TimeOut> ZTimeOut, ZMinOutCps, ZMinInCps; // sorted by speed
};

struct EmsiSection {
    std::vector<FIDOAddress> Address; // own addresses; the first is the default address
    std::string System, SysOp, Place, Phone, Speed, Flags;
    // binkp: the plain password where the remote cannot do CRAM-MD5.
    bool BinkpPlain = false;
};

struct VideoSection {
    static constexpr int kColours = 19;
    // Names of the coloured elements, in storage order.
    static constexpr const char* kColourNames[kColours] = {
        "Status",     "StatusLampOn", "StatusLampOff", "Border",     "Action",
        "ActionBold", "Abort",        "PopUp",         "PopUpItem",  "PopUpBold",
        "Terminal",   "Help",         "HelpBold",      "QueueCrash", "QueueNormal",
        "QueueHold",  "QueuePtr",     "ModemTo",       "ModemCtl"};
    int VideoMode = 0;
    std::array<std::uint8_t, kColours> colour{}; // 0: the screen's built-in colour
};

struct TranslateSection {
    bool present = false; // a Translate section was read
    std::optional<std::string> Local, Country, International;
    std::vector<AreaTranslation> Area;
};

struct XlatSection {
    std::array<std::uint16_t, 256> in, out; // 0xFFFF: no translation
    std::vector<WordPair> words;            // joined after the built-in pairs
    std::optional<std::string> XLATfile;
    XlatSection() {
        in.fill(0xFFFF);
        out.fill(0xFFFF);
    }
};

struct ProcessSection {
    std::vector<ProcessItem> Online, After;
    std::vector<SchedRecord> Flag; // flag files with their actions (Name is the flag path)
};

struct FreqSection {
    int FREQ = 0; // 0 No, 1 Listed, 2 Protected, 4 Yes
    std::uint32_t SessionTime = 0, SessionSize = 0, DayTime = 0, DaySize = 0, WeekTime = 0,
                  WeekSize = 0, MonthTime = 0, MonthSize = 0;
    std::optional<WorkTime> Time;
    std::vector<Alias> paths;   // Path and Tree entries
    std::vector<Alias> aliases; // Alias entries
    std::string BaseFile;
    std::uint32_t MinBaud = 0;
    std::optional<std::string> Policy;
};

struct EchoSplitSection {
    std::uint32_t Size = 0, Circle = 0;
};

struct ExternalSection {
    std::optional<WorkTime> Time;
    std::uint32_t MinBaud = 0;
    std::vector<ActionPair> Connect, HandShake; // configured HandShake pairs follow the built-in
    std::optional<SchedRecord> RunBBS;
};

struct CallsSection {
    std::vector<EnableItem> Allowed, Exept;
};

class Settings {
  public:
    Settings(); // every keyword at the default of its row

    std::uint8_t flags1 = 0;
    std::uint8_t flags2 = 0;

    MiscSection misc;
    ModemSection modem;
    ProtocolSection protocol;
    EmsiSection emsi;
    VideoSection video;
    TranslateSection translate;
    XlatSection xlat;
    ProcessSection process;
    FreqSection freq;
    EchoSplitSection echoSplit;
    std::vector<SchedRecord> keys; // Code holds the key code; in file order
    ExternalSection external;
    CallsSection calls;
    std::vector<SystemSection> systems; // per-system sections, in file order

    std::uint32_t lastSpeed = 9600; // the last speed number read
    int fixedSections = 0;          // Miscellaneous and Modem sections read

    bool ZDebug() const { return flags1 & flag1::ZDebug; }
    bool EMSIDebug() const { return flags1 & flag1::EMSIDebug; }
    bool ProcessOnce() const { return flags1 & flag1::ProcessOnce; }
    bool Window() const { return flags1 & flag1::Window; }
    bool Collision() const { return flags1 & flag1::Collision; }
    bool ASyncProcessor() const { return flags1 & flag1::ASyncProcessor; }
    bool SplitDelete() const { return flags1 & flag1::SplitDelete; }
    bool PasswordAbort() const { return flags1 & flag1::PasswordAbort; }
    bool DiscardPartialPKT() const { return flags2 & flag2::DiscardPartialPKT; }
    bool DOSTime() const { return flags2 & flag2::DOSTime; }
    bool FuckingTelebit() const { return flags2 & flag2::FuckingTelebit; }
    bool BBS() const { return flags2 & flag2::BBS; }
    bool HoldOnCall() const { return flags2 & flag2::HoldOnCall; }
    bool ScanBefore() const { return flags2 & flag2::ScanBefore; }
    bool ScanAfter() const { return flags2 & flag2::ScanAfter; }
    bool RetryAfterExtern() const { return flags2 & flag2::RetryAfterExtern; }

    // The first own address; none before the EMSI section.
    const FIDOAddress* defaultAddress() const {
        return emsi.Address.empty() ? nullptr : &emsi.Address.front();
    }
    // The record of a configured system, or null.
    const SystemSection* system(const FIDOAddress& a) const;

    // A readable listing of every value (passwords only marked), for diagnostics: the
    // keywords of every section as the keyword tables print them, then the lists.
    void printOn(std::ostream& out) const;
};

// The process-wide settings, once published after reading; published() tells whether.
const Settings& settings();
bool settingsPublished();
void publishSettings(std::shared_ptr<const Settings> s);

} // namespace kolok
