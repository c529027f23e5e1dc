#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/startup.h"
#include "platform/cp866.h"
#include "platform/line_lock.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

std::string utf8(const char* cp) {
    return utf8FromCp866(cp);
}

ProgramRun mailer(const TempDir& dir, std::vector<std::string> args) {
    ProgramRun r;
    r.path = binPath("kolok!2");
    r.args = std::move(args);
    r.workDir = dir.str();
    r.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    r.timeout = std::chrono::seconds(20);
    return r;
}

bool has(const std::string& out, const char* cp866Text) {
    return out.find(utf8(cp866Text)) != std::string::npos;
}

// A configuration file that is a FIFO: the mailer that opens it waits there (past the line
// lock) until the test lets it go. Returns once a mailer holds it open.
bool waitForReader(const std::string& fifo, int& writeFd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        writeFd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writeFd >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(ProgramRunner, CapturesOutputStatusAndTimeOut) {
    ProgramRun sh;
    sh.path = "/bin/sh";
    sh.args = {"-c", "echo out; echo err >&2; pwd; echo $KOLOK_X; exit 7"};
    TempDir dir;
    sh.workDir = dir.str();
    sh.env = {"KOLOK_X=x1"};
    ProgramResult r = runProgram(sh);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_NE(r.out.find("out\n"), std::string::npos);
    EXPECT_NE(r.out.find("x1\n"), std::string::npos);

    sh.args = {"-c", "exec sleep 30"};
    sh.timeout = std::chrono::milliseconds(300);
    r = runProgram(sh);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Startup, CommandLineChoosesPathAndRun) {
    struct Case {
        std::vector<const char*> args;
        const char* path;
        bool dump;
    } cases[] = {
        {{}, "Kolok!.Ctl", false},
        {{"dump"}, "Kolok!.Ctl", true},
        {{"DuMp"}, "Kolok!.Ctl", true},
        {{"my.ctl", "DUMP"}, "my.ctl", true},
        {{"KOLOK!.CTL"}, "KOLOK!.CTL", false},
        {{"/etc/FIDO/line1.ctl", "x"}, "/etc/FIDO/line1.ctl", false},
        {{"dumper"}, "dumper", false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"kolok!2"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine cl = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(cl.configPath, c.path) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(cl.dump, c.dump) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Startup, StatisticsLine) {
    EXPECT_EQ(utf8FromCp866(statisticsLine(0, 0, 0, 0)),
              "Время 00:00, 00%, кэш 00%, попадание 00%");
    EXPECT_EQ(utf8FromCp866(statisticsLine(3661, 1830, 7, 100)),
              "Время 01:01:01, 49%, кэш 07%, попадание 100%");
}

TEST(Mailer, ConfigurationStopsEndWithCodeTwo) {
    TempDir dir;
    const std::vector<std::vector<std::string>> runs = {
        {"missing.ctl"}, {"dump"}, {"my.ctl", "DUMP"}};
    for (const auto& args : runs) {
        ProgramResult r = runProgram(mailer(dir, args));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(has(r.out, "The Kolok! V1.0 Linux"));
        EXPECT_TRUE(has(r.out, "Ошибка в файле конфигурации. Стоп :-(\n"_cp)) << r.out;
        EXPECT_TRUE(has(r.out, "Время 00:0"_cp)) << r.out;
        EXPECT_TRUE(has(r.out, "Конец, код выхода 2\n"_cp)) << r.out;
    }
}

TEST(Mailer, TimeZoneDefaultOnlyWithoutSystemZone) {
    TempDir dir;
    ProgramRun run = mailer(dir, {"missing.ctl"});
    run.env.push_back("TZ");
    ProgramResult r = runProgram(run);
    struct stat st;
    const bool systemZone = ::stat("/etc/localtime", &st) == 0;
    EXPECT_EQ(has(r.out, "TZ не указано - добавляю `TZ=MSK-3'"_cp), !systemZone) << r.out;
}

TEST(Mailer, SecondInstanceOnTheSameConfigurationStops) {
    TempDir dir;
    const std::string config = dir / "Kolok!.Ctl";
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

    BackgroundProgram first(mailer(dir, {"Kolok!.Ctl"}));
    int writeFd = -1;
    ASSERT_TRUE(waitForReader(config, writeFd, std::chrono::seconds(10)));

    // Reached through a relative, an absolute and a roundabout path: one file, one line.
    for (const std::string& path :
         {std::string("Kolok!.Ctl"), config,
          dir.str() + "/./../" + dir.path().filename().string() + "/Kolok!.Ctl"}) {
        ProgramResult r = runProgram(mailer(dir, {path}));
        EXPECT_EQ(r.exitCode, 2) << path;
        EXPECT_TRUE(has(r.out, "используется дpугой линией. Стоп.\n"_cp)) << r.out;
        EXPECT_TRUE(has(r.out, "Конец, код выхода 2"_cp)) << r.out;
        EXPECT_FALSE(has(r.out, "Ошибка в файле конфигурации"_cp)) << r.out;
    }
    // The stopped instances touched nothing: no log, no directories.
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"Kolok!.Ctl"});

    // Killed without a chance to clean up, the first leaves the lock free.
    ASSERT_TRUE(first.kill(SIGKILL));
    ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
    ::close(writeFd);
    LineLocks locks;
    EXPECT_EQ(locks.claim(config), ClaimResult::Taken);
}

TEST(Mailer, InterruptIsIgnoredTerminationAndAbortEndWithCodeTwo) {
    const struct {
        int sig;
        const char* text;
    } cases[] = {{SIGTERM, "*SIGTERM* Убито другим процессом"_cp},
                 {SIGABRT, "*SIGABRT* Остановлено из-за предыдущей ошибки"_cp}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string config = dir / "Kolok!.Ctl";
        ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
        BackgroundProgram p(mailer(dir, {}));
        int writeFd = -1;
        ASSERT_TRUE(waitForReader(config, writeFd, std::chrono::seconds(10)));
        // An interrupt is ignored by the mailer.
        ASSERT_TRUE(p.kill(SIGINT));
        EXPECT_FALSE(p.wait(std::chrono::milliseconds(200)));
        ASSERT_TRUE(p.kill(c.sig));
        ProgramResult r;
        ASSERT_TRUE(p.wait(std::chrono::seconds(10), &r));
        ::close(writeFd);
        EXPECT_EQ(r.exitCode, 2) << c.sig;
        EXPECT_TRUE(has(r.err, c.text)) << r.err;
    }
}

TEST(Mailer, LogFileThatCannotBeMadeEndsWithCodeTwo) {
    TempDir dir;
    for (const auto& e : std::filesystem::directory_iterator(sourcePath("examples")))
        std::filesystem::copy(e.path(), dir.path() / e.path().filename());
    std::string config = TempDir::readFile(dir / "Kolok!.Ctl");
    const std::string from = "\"Kolok!.Log\"";
    const auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << "the sample configuration names its log";
    config.replace(at, from.size(), "\"blocker/Kolok!.Log\"");
    dir.write("Kolok!.Ctl", config);
    dir.write("blocker", "a file where the log's directory should be");

    ProgramResult r = runProgram(mailer(dir, {}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.out, "Не могу создать протокол `blocker/Kolok!.Log' - Not a directory"_cp))
        << r.out;
    EXPECT_TRUE(has(r.out, "Конец, код выхода 2"_cp)) << r.out;
}
