// The diagnostic dump of the sample configuration against the configuration itself, the heap
// report, and the dump run of the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "app/diagnostic_dump.h"
#include "config/keywords.h"
#include "config/password_file.h"
#include "platform/heap_stats.h"
#include "tests/config/config_test_util.h"
#include "tests/support/program.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

Settings sampleSettings() {
    Settings s;
    Messages m;
    ConfigHooks hooks;
    hooks.sink = m.sink();
    hooks.sandbox = true;
    const std::string text = TempDir::readFile(sourcePath("examples/Kolok!.Ctl"));
    EXPECT_EQ(readConfigurationText("Kolok!.Ctl", text, s, hooks), 0) << m.all();
    Messages pm;
    applyPasswords(s.systems, readPasswordFile(sourcePath("examples/Kolok!.Pwd"),
                                               s.defaultAddress(), nullptr, pm.sink()));
    return s;
}

std::string dumpOf(const Settings& s) {
    DumpSources src;
    src.settings = &s;
    src.osVersion = "Linux test";
    std::ostringstream out;
    writeDiagnosticDump(out, src);
    return out.str();
}

} // namespace

TEST(DiagnosticDump, SectionsInOrder) {
    const Settings s = sampleSettings();
    const std::string dump = dumpOf(s);
    const char* headings[] = {
        "\n*** OS: Linux test\n",
        "\n*** TZ: ",
        "\n*** Miscellenous:\n",
        "  DefAddress:  2:5020/9999\n",
        "  Trashhold:   ",
        "  CircleMin:   30\n",
        "  CircleMax:   60\n",
        "  MaxOutTry:   ",
        "  Baud:        115200\n",
        "  WinSlice:    ",
        "  SplitDelete: No\n",
        "  DiscardPKT:  ",
        "  PasswdAbort: No\n",
        "  DefZone:     2\n",
        "  SplitSize:   0\n",
        "  SplitCircle: 600\n",
        "  PriorDelta:  ",
        "  OutBound:    ",
        "  TBoxes:      ",
        "  ModemWindow: ",
        "  Frame:       ",
        "\n*** Video \n",
        "  VideoMode:   ",
        "\n*** ZMH ",
        "\n*** AnswerTime ",
        "\n*** CallTime ",
        "\n*** BBS info:\n",
        "  BBS:         No\n",
        "  MinBaud:     2400\n",
        "*** BBSTime 00:00-07:00\n",
        "*** RunBBS ",
        "\n*** Freq info:\n",
        "  FREQ:        ",
        "  FreqBase:    Kolok!.Frq\n",
        "  SessionTime: 600 sec.\n",
        "  SessionSize: ",
        "  MonTime:     ",
        "  MonSize:     ",
        "  FreqPolicy:  ",
        "*** FREQTime ",
        "*** FREQAliases ",
        "*** FREQList ",
        "\n*** arqList at ",
        "\n*** SystemInfo:\n",
        "  Name:    Kolok Sample Station\n",
        "  SysOp:   Sample Sysop\n",
        "  Addresses: ",
        "\n*** Modem at ",
        "  MinInBound:  ",
        "  MinOutBound: ",
        "  Telebit:     ",
        "*** TimeOuts list at ",
        "*** zMinOutCps list at ",
        "*** zMinInCps list at ",
        "*** preffix list at ",
        "*** enabled calls at ",
        "*** disabled calls at ",
        "\n*** Online list at ",
        "*** Process list at ",
        "*** System list at ",
        "*** Translation table at ",
        "\n*** Config file list, 0 files:\n",
        "\n*** Events list at ",
        "*None*\n",
        "*** Keys list at ",
        " 3 keys:\n",
        "*** Flags list at ",
        " 1 flags:\n{{Type:",
        "*** Connect list at ",
        "*** Handshake list at ",
        "\n*** Queue at ",
        "  <Empty>\n",
        "\n*** Nodelist cache:\n",
        "  <No NodeList found>\n",
        "\n*** Memory:\n  Avail stack: ",
        "  Heap status: ",
        "\n*** XLAT Input:\n  <None>\n",
        "\n*** XLAT Output:\n  <None>\n",
        "\n*** XLAT 1 words at ",
        "\n*** File handles\n",
    };
    std::size_t at = 0;
    for (const char* h : headings) {
        const std::size_t found = dump.find(h, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << h << "\n" << dump;
        at = found + 1;
    }
}

// Every keyword of every section is in the dump with the value the configuration gave it,
// under its own name or under the dump's label; the passwords appear nowhere.
TEST(DiagnosticDump, EverySettingOfTheSampleAndNoPassword) {
    Settings s = sampleSettings();
    ASSERT_EQ(s.systems.at(0).Password, "SECRET1");
    const std::string dump = dumpOf(s);
    int rows = 0;
    forEachSetting(s, [&](const char* section, const char* keyword, const std::string& v) {
        ++rows;
        if (v.empty()) return;
        if (std::string_view(keyword) == "Circle" && std::string_view(section) == "Miscellaneous") {
            // "max min" in the configuration, two lines in the dump.
            const std::string max = v.substr(0, v.find(' ')), min = v.substr(v.find(' ') + 1);
            EXPECT_NE(dump.find("  CircleMin:   " + min + "\n"), std::string::npos) << v;
            EXPECT_NE(dump.find("  CircleMax:   " + max + "\n"), std::string::npos) << v;
            return;
        }
        EXPECT_NE(dump.find(v), std::string::npos) << section << " " << keyword << ": " << v;
    });
    EXPECT_GT(rows, 130);
    EXPECT_EQ(dump.find("SECRET1"), std::string::npos);
    EXPECT_EQ(dump.find("SECRET2"), std::string::npos);
    // A value the dump does not name by a label keeps its keyword.
    EXPECT_NE(dump.find("  LogName:     Kolok!.Log\n"), std::string::npos);
    EXPECT_NE(dump.find("  RetryAfterExtern: Yes\n"), std::string::npos);
}

TEST(DiagnosticDump, HeaderAndHeapReportAppend) {
    TempDir dir("kolok-dump");
    RecordingLog log;
    ASSERT_TRUE(appendHeapReport(log, dir / "Kolok!.Cor"));
    ASSERT_TRUE(appendHeapReport(log, dir / "Kolok!.Cor"));
    const std::string text = TempDir::readFile(dir / "Kolok!.Cor");
    // Under a sanitizer the allocator is not glibc's and gives no statistics.
    const std::string heap =
        heapStats().present
            ? "  Heap status: Heap is OK\n  \\* [^\n]+\n"
              "  Heap info: \\d+ bytes, \\? nodes is used,\n {13}\\d+ bytes, \\d+ nodes is free\n"
              "  Total free memory: \\d+\n"
            : "  Heap status: No heap! ;-\\(\n  \\* Corrupted heap cannot be dumped!\n";
    const std::regex header(
        "\n\\*\\*\\*\\*\\*\\* The Kolok! V1\\.0 Linux Rev\\. bI200/KL-Eval Dump at "
        "[A-Z][a-z]{2} \\d\\d [A-Z][a-z]{2} \\d\\d:\\d\\d:\\d\\d\n" +
        heap);
    const auto count = std::distance(std::sregex_iterator(text.begin(), text.end(), header),
                                     std::sregex_iterator());
    EXPECT_EQ(count, 2) << text;
    EXPECT_EQ(log.count("!Дамп кучи"_cp), 2);
    EXPECT_FALSE(appendHeapReport(log, dir / "missing/Kolok!.Cor"));
}

TEST(DiagnosticDump, DumpRunWritesTheFileAndEndsWithZero) {
    TempDir dir("kolok-dump-run");
    for (const char* f : {"Kolok!.Ctl", "Kolok!.Pwd", "Kolok!.Sch"}) {
        std::string text = TempDir::readFile(sourcePath(std::string("examples/") + f));
        if (std::string(f) == "Kolok!.Ctl") {
            const std::string from = "tcp:127.0.0.1:24554";
            text.replace(text.find(from), from.size(), "tcp:127.0.0.1:0");
        }
        dir.write(f, text);
    }
    // Mail waiting for 2:5020/1 is in the queue the dump shows.
    dir.write("outbound/139c0001.cut", "packet");
    ProgramRun run;
    run.path = binPath("kolok!2");
    run.args = {"Kolok!.Ctl", "dump"};
    run.workDir = dir.str();
    run.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    run.timeout = std::chrono::seconds(30);
    const ProgramResult r = runProgram(run);
    ASSERT_TRUE(r.exited()) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string dump = TempDir::readFile(dir / "Kolok!.Dmp");
    EXPECT_NE(dump.find(" Dump at "), std::string::npos);
    EXPECT_NE(dump.find("*** Config file list, 3 files:\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("2:5020/1"), std::string::npos);
    const std::size_t queue = dump.find("\n*** Queue at ");
    ASSERT_NE(queue, std::string::npos);
    EXPECT_NE(dump.compare(dump.find('\n', queue + 1) + 1, 9, "  <Empty>"), 0)
        << "the queue was scanned";
    EXPECT_EQ(dump.find("SECRET1"), std::string::npos);
    EXPECT_EQ(dump.find("SECRET2"), std::string::npos);
}
