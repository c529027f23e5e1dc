// The real mailer, headless, on the virtual modem: how each run of the main loop ends, with
// its exit code and the closing lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/cp866.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A free TCP port on the loopback.
// A small configuration: a CP866 log, an outbound, a flag directory, the given extra lines of
// the Miscellaneous and Process sections.
std::string config(int port, const std::string& misc, const std::string& process = "") {
    return "Define Miscellaneous\n"
           " Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n Flags ./flags\n" +
           misc + "End\n" + vmodemSection(port, "^r", kAnswer) +
           "Define EMSI\n Address 2:5020/9999\nEnd\n"
           "Define Process\n" +
           process + "End\nComplete.\n";
}

ProgramRun mailer(const TempDir& dir, std::vector<std::string> env = {}) {
    ProgramRun r = mailerIn(dir, 30s);
    r.env.insert(r.env.end(), env.begin(), env.end());
    return r;
}

bool has(const std::string& text, const char* cp866) {
    return text.find(cp866) != std::string::npos ||
           text.find(utf8FromCp866(cp866)) != std::string::npos;
}

// The closing lines on standard output and in the log.
void expectClosing(const ProgramResult& r, const std::string& log, int code) {
    char end[64];
    std::snprintf(end, sizeof end, "Конец, код выхода %d"_cp, code);
    EXPECT_TRUE(has(r.out, end)) << r.out;
    EXPECT_TRUE(has(r.out, "Время "_cp)) << r.out;
    EXPECT_TRUE(has(log, end)) << log;
}

} // namespace

TEST(MainLoopProgram, EachEndOfTheRunHasItsExitCode) {
    struct Case {
        const char* name;
        const char *misc, *process, *schedule;
        const char* file; // created before the start, or null
        int exitCode;
        const char* logged;
    };
    // clang-format off
    const Case cases[] = {
        {"EmptyExit with an empty queue", " EmptyExit 5\n", "", "", nullptr, 5,
         "Очередь пустая - выход в Linux"_cp},
        {"an Exit event", "", "", "Force Now 00:00 Exit 7\n", nullptr, 7, "Событие `Now'"_cp},
        {"a flag file with Exit", "", " Flag stop.flg Exit 6\n", "", "flags/stop.flg", 6,
         "Обнаpужен флаг `./flags/stop.flg'"_cp},
        {"a schedule with an error", "", "", "Event Bad 10:00:00:00 Exit 5\n", nullptr, 1,
         "Hевеpное вpемя `10:00:00:00' в стpоке 1"_cp},
        {"mail waits: EmptyExit does not end the run", " EmptyExit 5\n",
         " Flag stop.flg Exit 4\n", "", "out/139c0001.hut", -1, nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kolok-loop");
        dir.write("Kolok!.Ctl", config(freeLoopbackPort(), c.misc, c.process));
        dir.write("Kolok!.Pwd", "2:5020/1 SECRET\nComplete.\n");
        if (*c.schedule) dir.write("Kolok!.Sch", c.schedule);
        if (c.file) dir.write(c.file, "x");
        if (c.exitCode < 0) {
            // Hold mail waits: the queue is not empty, the run goes on until the flag appears.
            BackgroundProgram p(mailer(dir));
            std::this_thread::sleep_for(1500ms);
            dir.write("flags/stop.flg", "");
            ProgramResult r;
            ASSERT_TRUE(p.wait(20s, &r));
            EXPECT_EQ(r.exitCode, 4) << r.out;
            const std::string log = readFile(dir / "Kolok!.Log");
            EXPECT_FALSE(has(log, "Очередь пустая"_cp)) << log;
            expectClosing(r, log, 4);
            continue;
        }
        ProgramResult r = runProgram(mailer(dir));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        const std::string log = readFile(dir / "Kolok!.Log");
        EXPECT_TRUE(has(log, c.logged)) << log;
        expectClosing(r, log, c.exitCode);
        if (c.file) {
            EXPECT_FALSE(std::filesystem::exists(dir / c.file)) << c.file;
        }
        // The password file is read only after the schedule loaded.
        EXPECT_EQ(has(log, "Обpаботка Kolok!.Pwd"_cp), c.exitCode != 1) << log;
    }
}

TEST(MainLoopProgram, ChangedConfigurationEndsWithThree) {
    TempDir dir("kolok-loop");
    dir.write("Kolok!.Ctl", config(freeLoopbackPort(), ""));
    BackgroundProgram p(mailer(dir, {"KOLOK_TEST_WATCH_MS=1000"}));
    std::this_thread::sleep_for(1200ms);
    { std::ofstream(dir / "Kolok!.Ctl", std::ios::app) << "; edited\n"; }
    ProgramResult r;
    ASSERT_TRUE(p.wait(20s, &r));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const std::string log = readFile(dir / "Kolok!.Log");
    EXPECT_TRUE(has(log, "изменен, требуется перечитать"_cp)) << log;
    expectClosing(r, log, 3);
}

TEST(MainLoopProgram, AWaitingMailerAnswersTheCallOfAnotherAndRunsTheSession) {
    TempDir waiting("kolok-wait"), caller("kolok-call");
    const std::uint16_t port = freeLoopbackPort();
    waiting.write("Kolok!.Ctl", waitingConfig(port));
    caller.write("Kolok!.Ctl", callerConfig(port));
    caller.write(std::string(kToWaiting) + ".cut", std::string(60, '\0'));
    const std::string file = caller.write("files/hello.txt", "A file for the waiting node.\n");
    caller.write(std::string(kToWaiting) + ".clo", file + "\n");

    BackgroundProgram answering(mailerIn(waiting, 90s));
    std::this_thread::sleep_for(1500ms);
    ProgramResult called = runProgram(mailerIn(caller, 60s));
    waiting.write("flags/stop.flg", "");
    ProgramResult answered;
    ASSERT_TRUE(answering.wait(30s, &answered));

    const std::string waitLog = readFile(waiting / "Kolok!.Log");
    const std::string callLog = readFile(caller / "Kolok!.Log");
    EXPECT_EQ(called.exitCode, 5) << callLog;
    EXPECT_EQ(answered.exitCode, 4) << waitLog;
    EXPECT_TRUE(has(waitLog, "Отвечаю на звонок"_cp)) << waitLog;
    EXPECT_TRUE(has(waitLog, "Входящая сессия"_cp)) << waitLog;
    EXPECT_TRUE(has(waitLog, "Конец, 2:5020/1, "_cp)) << waitLog;
    EXPECT_TRUE(has(callLog, "Исходящая сессия"_cp)) << callLog;
    EXPECT_EQ(readFile(waiting / "inbound/hello.txt"), "A file for the waiting node.\n");
    bool packet = false;
    for (const auto& e : std::filesystem::directory_iterator(waiting / "inbound"))
        packet |= e.path().extension() == ".pkt";
    EXPECT_TRUE(packet);
    EXPECT_FALSE(std::filesystem::exists(caller / (std::string(kToWaiting) + ".cut")));
    expectClosing(called, callLog, 5);
    expectClosing(answered, waitLog, 4);
}

TEST(MainLoopProgram, TheCrashEntryIsCalledBeforeANormalOne) {
    // Two systems behind ports where nobody answers: normal mail for 2:5020/2 (first in the
    // queue), crash mail for 2:5020/3.
    TempDir dir("kolok-crash");
    const std::uint16_t dead = freeLoopbackPort();
    std::string systems;
    for (int node : {2, 3})
        systems += "Define 2:5020/" + std::to_string(node) +
                   "\n Phone \"127.0.0.1:" + std::to_string(dead) +
                   "\"\n Time CM\n MaxTry 1\nEnd\n";
    std::string ctl = config(freeLoopbackPort(), " MaxTry 1\n", " Flag stop.flg Exit 6\n");
    ctl.insert(ctl.find("Complete."), systems);
    ctl.insert(ctl.find("End\nDefine EMSI"), " DialPrefix \"ATD\"\n DialSuffix \"^r\"\n");
    dir.write("Kolok!.Ctl", ctl);
    dir.write("out/139c0002.out", std::string(60, '\0'));
    dir.write("out/139c0003.cut", std::string(60, '\0'));

    BackgroundProgram p(mailer(dir));
    const std::string normalCall = "Вызываю 2:5020/2, "_cp, crashCall = "Вызываю 2:5020/3, "_cp;
    std::string log;
    for (int i = 0; i < 200 && !has(log, normalCall.c_str()); ++i) {
        std::this_thread::sleep_for(200ms);
        log = readFile(dir / "Kolok!.Log");
    }
    dir.write("flags/stop.flg", "");
    ProgramResult r;
    ASSERT_TRUE(p.wait(30s, &r));
    EXPECT_EQ(r.exitCode, 6) << r.out;
    log = readFile(dir / "Kolok!.Log");
    const auto crashAt = log.find(crashCall), normalAt = log.find(normalCall);
    ASSERT_NE(crashAt, std::string::npos) << log;
    ASSERT_NE(normalAt, std::string::npos) << log;
    EXPECT_LT(crashAt, normalAt) << log;
    expectClosing(r, log, 6);
}

// A file attach as crashmail writes it (Direct: a .dut packet and a .dlo list) and a list line
// naming a path with a blank and non-ASCII letters: the node is called like normal mail and
// both files arrive.
TEST(MainLoopProgram, DirectAttachOfATosserIsCalledAndSent) {
    if (std::system("command -v crashmail crashwrite >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "crashmail not installed";
    TempDir waiting("kolok-wait"), caller("kolok-call");
    const std::uint16_t port = freeLoopbackPort();
    waiting.write("Kolok!.Ctl", waitingConfig(port));
    std::string ctl = callerConfig(port);
    ctl.replace(ctl.find(" Mode Crash\n"), 12, " Mode Normal\n");
    caller.write("Kolok!.Ctl", ctl);
    caller.write("files/hello.txt", "A file attached by the tosser.\n");
    const std::string blank = caller.write("files/мой файл.txt", "A name with a blank.\n");
    caller.write("toss/.keep", "");
    caller.write("cm/.keep", "");
    // crashmail finds the attached file in its inbound and writes BSO names into our outbound.
    auto at = [&](const char* p) { return " \"" + caller / p + "\"\n"; };
    caller.write("crashmail.prefs",
                 "LOGFILE" + at("cm/cm.log") + "INBOUND" + at("files") + "OUTBOUND" + at("out") +
                     "TEMPDIR" + at("cm") + "PACKETDIR" + at("cm") + "CREATEPKTDIR" + at("cm") +
                     "STATSFILE" + at("cm/stats") + "DUPEFILE \"" + caller / "cm/dupes" +
                     "\" 200\n" +
                     "SYSOP \"Sysop\"\nDEFAULTZONE 2\nAKA 2:5020/1\nNODE 2:5020/9999 \"\" \"\"\n"
                     "ROUTE \"2:5020/9999\" \"2:5020/9999\" 2:5020/1\nFILEATTACH \"*\"\n"
                     "NETMAIL \"NETMAIL\" 2:5020/1 MSG" +
                     at("cm/netmail") + "AREA \"BAD\" 2:5020/1 MSG" + at("cm/bad"));
    const std::string cd = "cd '" + caller.str() + "' && ";
    ASSERT_EQ(std::system((cd + "crashwrite DIR toss FROMNAME Me FROMADDR 2:5020/1 TONAME You "
                                "TOADDR 2:5020/9999 SUBJECT hello.txt TEXT /dev/null FILEATTACH "
                                ">/dev/null && crashmail SETTINGS crashmail.prefs TOSSDIR toss "
                                "NOSECURITY >/dev/null")
                              .c_str()),
              0);
    const std::string list = caller / (std::string(kToWaiting) + ".dlo");
    ASSERT_TRUE(std::filesystem::exists(list)) << readFile(caller / "cm/cm.log");
    ASSERT_TRUE(std::filesystem::exists(caller / (std::string(kToWaiting) + ".dut")));
    { std::ofstream(list, std::ios::app) << "^" << blank << " \r\n"; }

    BackgroundProgram answering(mailerIn(waiting, 90s));
    std::this_thread::sleep_for(1500ms);
    ProgramResult called = runProgram(mailerIn(caller, 60s));
    waiting.write("flags/stop.flg", "");
    ProgramResult answered;
    ASSERT_TRUE(answering.wait(30s, &answered));

    const std::string callLog = readFile(caller / "Kolok!.Log");
    EXPECT_EQ(called.exitCode, 5) << callLog;
    EXPECT_TRUE(has(callLog, "Исходящая сессия"_cp)) << callLog;
    EXPECT_EQ(readFile(waiting / "inbound/hello.txt"), "A file attached by the tosser.\n");
    EXPECT_EQ(readFile(waiting / "inbound/мой_файл.txt"), "A name with a blank.\n");
    bool packet = false;
    for (const auto& e : std::filesystem::directory_iterator(waiting / "inbound"))
        packet |= e.path().extension() == ".pkt";
    EXPECT_TRUE(packet);
    for (const char* ext : {".dut", ".dlo"})
        EXPECT_FALSE(std::filesystem::exists(caller / (std::string(kToWaiting) + ext))) << ext;
    EXPECT_FALSE(std::filesystem::exists(blank));
}
