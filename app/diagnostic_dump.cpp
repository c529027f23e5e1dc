#include "app/diagnostic_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "config/change_watch.h"
#include "config/keywords.h"
#include "core/log.h"
#include "core/product.h"
#include "line/modem.h"
#include "mailflow/node_config.h"
#include "mailflow/queue.h"
#include "nodelist/lookup.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/heap_stats.h"
#include "sched/schedule.h"

namespace kolok {

namespace {

std::string timeText(const char* format, std::time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

template <class P> std::string id(const P* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(p));
    return buf;
}

// The settings as the keyword rows print them; each section of the dump takes the rows it
// names, and the rows of its configuration sections that no label names follow under their
// own keywords, so that every keyword appears.
class Rows {
  public:
    explicit Rows(const Settings& s) {
        forEachSetting(s, [&](const char* section, const char* keyword, const std::string& v) {
            rows_.push_back({section, keyword, v});
        });
    }
    // The value of a row; marks it written.
    std::string take(std::string_view section, std::string_view keyword) {
        for (Row& r : rows_)
            if (r.section == section && r.keyword == keyword) {
                r.used = true;
                return r.value;
            }
        return "<NULL>";
    }
    // The rows of a section not written yet, one line each.
    void rest(std::ostream& out, std::string_view section) {
        for (Row& r : rows_) {
            if (r.used || r.section != section) continue;
            r.used = true;
            std::string label = "  " + r.keyword + ":";
            if (label.size() < 15)
                label.resize(15, ' ');
            else
                label += ' ';
            out << label << r.value << "\n";
        }
    }

  private:
    struct Row {
        std::string section, keyword, value;
        bool used = false;
    };
    std::vector<Row> rows_;
};

struct Line {
    const char* label;
    const char* section;
    const char* keyword;
};

void lines(std::ostream& out, Rows& rows, std::initializer_list<Line> list) {
    for (const Line& l : list)
        out << l.label << rows.take(l.section, l.keyword) << "\n";
}

// Print forms one a line (some end their own line, some do not).
template <class O> void object(std::ostream& out, const O& o) {
    std::ostringstream one;
    o.printOn(one);
    std::string text = one.str();
    if (text.empty() || text.back() != '\n') text += '\n';
    out << text;
}
template <class L> void objects(std::ostream& out, const L& list) {
    for (const auto& e : list)
        object(out, e);
}

} // namespace

void writeReportHeader(std::ostream& out, std::time_t now) {
    out << "\n****** " << product::kTitle << " " << product::kVersion << "/" << product::kSerial
        << " Dump at " << timeText("%a %d %b %H:%M:%S", now) << "\n";
}

void writeHeapStatus(std::ostream& out) {
    const HeapStats h = heapStats();
    out << "  Heap status: " << (h.present ? "Heap is OK" : "No heap! ;-(") << "\n";
    if (!h.present) {
        out << "  * Corrupted heap cannot be dumped!\n";
        return;
    }
    out << "  * The allocator gives no walk of its blocks: block dumps and the used block count"
           " left out\n";
    out << "  Heap info: " << h.usedBytes << " bytes, ? nodes is used,\n"
        << "             " << h.freeBytes << " bytes, " << h.freeBlocks << " nodes is free\n"
        << "  Total free memory: " << h.freeBytes << "\n";
}

void writeDiagnosticDump(std::ostream& out, const DumpSources& src) {
    const Settings& s = *src.settings;
    Rows rows(s);
    const char* M = "Miscellaneous";

    out << "\n*** OS: " << src.osVersion << "\n";
    const char* tz = std::getenv("TZ");
    out << "\n*** TZ: " << (tz ? tz : "No TZ!") << "\n";

    out << "\n*** Miscellenous:\n";
    out << "  DefAddress:  " << (s.defaultAddress() ? s.defaultAddress()->text() : "<NULL>")
        << "\n";
    lines(out, rows, {{"  Trashhold:   ", M, "Trashhold"}});
    rows.take(M, "Circle");
    out << "  CircleMin:   " << s.misc.CircleMin << "\n"
        << "  CircleMax:   " << s.misc.CircleMax << "\n";
    lines(out, rows,
          {{"  ReDial:      ", M, "ReDial"},
           {"  ReScan:      ", M, "ReScan"},
           {"  EmptyExit:   ", M, "EmptyExit"},
           {"  WaitMailer:  ", M, "WaitMailer"},
           {"  MaxInComing: ", M, "MaxInComing"},
           {"  MaxOutGoing: ", M, "MaxOutGoing"},
           {"  MaxOutTry:   ", M, "MaxTry"},
           {"  Port:        ", "Modem", "Port"}});
    out << "  Baud:        " << s.lastSpeed << "\n";
    lines(out, rows,
          {{"  Sound:       ", M, "Sound"},
           {"  Alarm:       ", M, "Alarm"},
           {"  WinSlice:    ", M, "TimeSlice"},
           {"  ZDebug:      ", M, "ZDebug"},
           {"  EMSIDebug:   ", M, "EMSIDebug"},
           {"  Collision:   ", "Modem", "Collision"},
           {"  AsyncFreq:   ", "FREQ", "ASyncProcessor"},
           {"  SplitDelete: ", "EchoSplit", "Delete"},
           {"  DiscardPKT:  ", M, "DiscardPartialPKT"},
           {"  HoldOnCall:  ", M, "HoldOnCall"},
           {"  DOSTime:     ", M, "DOSTime"},
           {"  ScanBefore:  ", M, "ScanBefore"},
           {"  ScanAfter:   ", M, "ScanAfter"},
           {"  PasswdAbort: ", M, "PasswordAbort"},
           {"  StartBlock:  ", "Protocol", "ZStartBlock"},
           {"  BaseTimeOut: ", "Protocol", "ZBaseTimeOut"},
           {"  CheckAfter:  ", "Protocol", "ZCheckCpsAfter"}});
    const std::string outBound = rows.take(M, "OutBound");
    out << "  DefZone:     " << s.misc.OutBoundZone << "\n";
    lines(out, rows,
          {{"  SplitSize:   ", "EchoSplit", "Size"},
           {"  SplitCircle: ", "EchoSplit", "Circle"},
           {"  Priority:    ", M, "Priority"},
           {"  PriorDelta:  ", M, "ForeGroundDelta"},
           {"  LogBuffer:   ", M, "LogBuffer"},
           {"  BsyAge:      ", M, "BSYMaxAge"},
           {"  BsyCheck:    ", M, "BSYCheck"},
           {"  InBound:     ", M, "InBound"},
           {"  Protected:   ", M, "Protected"}});
    out << "  OutBound:    " << outBound << "\n";
    lines(out, rows,
          {{"  TBoxes:      ", M, "TBoxes"},
           {"  Flags:       ", M, "Flags"},
           {"  EMSILog:     ", M, "EMSILog"},
           {"  BaseName:    ", M, "BaseName"},
           {"  Schedule:    ", M, "Schedule"},
           {"  Compiled:    ", M, "Compiled"},
           {"  ModemWindow: ", "Modem", "WindowAt"},
           {"  Frame:       ", M, "Frame"}});
    const std::string zmh = rows.take(M, "ZMH"), answer = rows.take(M, "AnswerTime"),
                      call = rows.take(M, "CallTime");
    rows.rest(out, M);
    rows.rest(out, "EchoSplit");

    out << "\n*** Video \n";
    rows.rest(out, "Video");

    out << "\n*** ZMH " << zmh << "\n";
    out << "\n*** AnswerTime " << answer << "\n";
    out << "\n*** CallTime " << call << "\n";

    out << "\n*** BBS info:\n";
    lines(out, rows,
          {{"  BBS:         ", "External", "BBS"}, {"  MinBaud:     ", "External", "MinBaud"}});
    out << "*** BBSTime " << rows.take("External", "Time") << "\n";
    out << "*** RunBBS " << rows.take("External", "RunBBS") << "\n";

    out << "\n*** Freq info:\n";
    lines(out, rows,
          {{"  FREQ:        ", "FREQ", "FREQ"}, {"  FreqBase:    ", "FREQ", "BaseFile"}});
    static const Line kLimits[] = {
        {"  SessionTime: ", "FREQ", "SessionTime"}, {"  SessionSize: ", "FREQ", "SessionSize"},
        {"  DayTime:     ", "FREQ", "DayTime"},     {"  DaySize:     ", "FREQ", "DaySize"},
        {"  WeekTime:    ", "FREQ", "WeekTime"},    {"  WeekSize:    ", "FREQ", "WeekSize"},
        {"  MonTime:     ", "FREQ", "MonthTime"},   {"  MonSize:     ", "FREQ", "MonthSize"}};
    for (std::size_t i = 0; i < std::size(kLimits); ++i)
        out << kLimits[i].label << rows.take(kLimits[i].section, kLimits[i].keyword)
            << (i % 2 == 0 ? " sec." : "") << "\n";
    lines(out, rows, {{"  FreqPolicy:  ", "FREQ", "Policy"}});
    out << "*** FREQTime " << rows.take("FREQ", "Time") << "\n";
    out << "*** FREQAliases " << rows.take("FREQ", "Alias") << "\n";
    out << "*** FREQList \n";
    rows.rest(out, "FREQ");

    out << "\n*** arqList at " << id(&s.modem) << " " << rows.take("Modem", "ARQ") << "\n";

    out << "\n*** SystemInfo:\n";
    lines(out, rows,
          {{"  Name:    ", "EMSI", "System"},
           {"  SysOp:   ", "EMSI", "SysOp"},
           {"  Place:   ", "EMSI", "Place"},
           {"  Phone:   ", "EMSI", "Phone"},
           {"  Baud:    ", "EMSI", "Speed"},
           {"  Flags:   ", "EMSI", "Flags"},
           {"  Addresses: ", "EMSI", "Address"}});
    rows.rest(out, "EMSI");

    out << "\n*** Modem at " << id(src.modem) << "\n";
    if (src.modem) object(out, *src.modem);
    const std::string minIn = rows.take("Modem", "MinInBound"),
                      minOut = rows.take("Modem", "MinOutBound"),
                      telebit = rows.take("Modem", "FuckingTelebit");
    const std::string special = rows.take("Modem", "Special");
    rows.rest(out, "Modem");
    out << "  MinInBound:  " << minIn << "\n  MinOutBound: " << minOut
        << "\n  Telebit:     " << telebit << "\n";

    auto list = [&](const char* none, const char* some, const std::string& v) {
        out << "\n";
        if (v.empty() || v == "<NULL>")
            out << none << "\n";
        else
            out << some << id(&v) << "\n  " << v << "\n";
    };
    list("*** No personel timeouts!", "*** TimeOuts list at ", rows.take("Protocol", "ZTimeOut"));
    list("*** No zMinOutCps!", "*** zMinOutCps list at ", rows.take("Protocol", "ZMinOutCps"));
    list("*** No zMinInCps!", "*** zMinInCps list at ", rows.take("Protocol", "ZMinInCps"));
    rows.rest(out, "Protocol");
    list("*** No special preffixes!", "*** preffix list at ", special);

    out << "\n";
    if (s.calls.Allowed.empty())
        out << "*** No enabled calls specified!\n";
    else
        out << "*** enabled calls at " << id(&s.calls.Allowed) << "\n",
            objects(out, s.calls.Allowed);
    if (s.calls.Exept.empty())
        out << "*** No disabled calls specified!\n";
    else
        out << "*** disabled calls at " << id(&s.calls.Exept) << "\n", objects(out, s.calls.Exept);

    out << "\n*** Online list at " << id(&s.process) << "\n";
    out << "  " << rows.take("Process", "Online") << "\n";
    out << "*** Process list at " << id(&s.process) << "\n";
    rows.rest(out, "Process");
    out << "*** System list at " << id(src.systems) << "\n";
    if (src.systems)
        src.systems->forEach([&](const NodeConfig& c) { object(out, c); });
    else
        for (const SystemSection& sys : s.systems)
            sys.printOn(out);
    out << "*** Translation table at " << id(&s.translate) << "\n";
    rows.rest(out, "Translate");

    out << "\n*** Config file list, " << (src.cfgFiles ? src.cfgFiles->size() : 0) << " files:\n";
    if (src.cfgFiles) objects(out, src.cfgFiles->files());

    out << "\n*** Events list at " << id(src.schedule) << " ";
    if (src.schedule && !src.schedule->events().empty()) {
        out << src.schedule->events().size() << " events:\n";
        objects(out, src.schedule->events());
    } else {
        out << "*None*\n";
    }
    out << "*** Keys list at " << id(&s.keys) << " " << s.keys.size() << " keys:\n";
    objects(out, s.keys);
    out << "*** Flags list at " << id(&s.process.Flag) << " " << s.process.Flag.size()
        << " flags:\n";
    objects(out, s.process.Flag);
    out << "*** Connect list at " << id(&s.external.Connect) << " " << s.external.Connect.size()
        << " items:\n";
    out << "  " << rows.take("External", "Connect") << "\n";
    out << "*** Handshake list at " << id(&s.external.HandShake) << "\n";
    out << "  " << rows.take("External", "HandShake") << "\n";
    rows.rest(out, "External");

    out << "\n*** Queue at " << id(src.queue) << "\n";
    if (!src.queue || src.queue->size() == 0)
        out << "  <Empty>\n";
    else
        for (std::size_t i = 0; i < src.queue->size(); ++i)
            object(out, (*src.queue)[i]);

    out << "\n*** Nodelist cache:\n";
    if (src.nodelist && !src.nodelist->cache().empty())
        src.nodelist->printCache(out);
    else
        out << "  <No NodeList found>\n";

    out << "\n*** Memory:\n  Avail stack: " << availableStack() << "\n";
    writeHeapStatus(out);

    auto table = [&](const char* title, const std::string& v) {
        out << "\n"
            << title << "\n"
            << (v.empty() || v == "<NULL>" ? "  <None>" : "  " + v) << "\n";
    };
    table("*** XLAT Input:", rows.take("XLAT", "In"));
    table("*** XLAT Output:", rows.take("XLAT", "Out"));
    out << "\n*** XLAT " << s.xlat.words.size() << " words at " << id(&s.xlat) << "\n";
    rows.rest(out, "XLAT");

    out << "\n*** File handles\n";
    for (const OpenHandle& h : openHandles()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%8lu", static_cast<unsigned long>(h.size));
        out << "  " << h.fd
            << (h.kind == 'D'   ? " Dev "
                : h.kind == 'd' ? " Dir "
                                : " File")
            << (h.read ? " Read" : "") << (h.write ? " Write" : "") << " "
            << timeText("%d %b %y %H:%M:%S", h.mtime) << " " << buf << " " << h.target << "\n";
    }
    // Sections of the configuration no part of the dump names yet.
    std::set<std::string> sections;
    forEachSetting(
        s, [&](const char* section, const char*, const std::string&) { sections.insert(section); });
    for (const std::string& section : sections) {
        std::ostringstream more;
        rows.rest(more, section);
        if (!more.str().empty()) out << "\n*** " << section << ":\n" << more.str();
    }
}

namespace {

bool appendReport(Log& log, const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        const int err = errno;
        logMessage(log,
                   CP_FMT("Невозможно открыть `%s' - %s", path.c_str(), errorText(err).c_str()));
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

bool appendDiagnosticDump(Log& log, const DumpSources& sources, const std::string& path) {
    logText(log, "!Запись отладочной информации"_cp);
    std::ostringstream out;
    writeReportHeader(out, std::time(nullptr));
    writeDiagnosticDump(out, sources);
    return appendReport(log, path, out.str());
}

bool appendHeapReport(Log& log, const std::string& path) {
    logText(log, "!Дамп кучи"_cp);
    std::ostringstream out;
    writeReportHeader(out, std::time(nullptr));
    writeHeapStatus(out);
    return appendReport(log, path, out.str());
}

} // namespace kolok
