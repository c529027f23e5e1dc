// The real mailer with the sample configuration: the line opened on the virtual modem (or a
// missing tty), the modem initialised before the main loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/cp866.h"
#include "platform/uucp_lock.h"
#include "tests/line/fake_modem.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample configuration in a temporary directory, with the Modem section lines replaced.
void sampleSetup(const TempDir& dir, const std::string& device, const std::string& init) {
    for (const auto& e : std::filesystem::directory_iterator(sourcePath("examples")))
        std::filesystem::copy(e.path(), dir.path() / e.path().filename(),
                              std::filesystem::copy_options::recursive);
    std::string ctl = readFile(dir / "Kolok!.Ctl");
    ctl =
        std::regex_replace(ctl, std::regex("\n *Device [^\n]*"), "\n    Device \"" + device + "\"");
    ctl = std::regex_replace(ctl, std::regex("\n *Init [^\n]*"), "\n    Init \"" + init + "\"");
    // The sample outbound is empty: the main loop ends its first pass with this code.
    ctl = std::regex_replace(ctl, std::regex("\n *; EmptyExit [^\n]*"), "\n    EmptyExit 9");
    dir.write("Kolok!.Ctl", ctl);
}

ProgramRun mailerRun(const TempDir& dir) {
    ProgramRun r;
    r.path = binPath("kolok!2");
    r.args = {"Kolok!.Ctl"};
    r.workDir = dir.str();
    r.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    r.timeout = std::chrono::seconds(30);
    return r;
}

ProgramResult runMailer(const TempDir& dir) {
    return runProgram(mailerRun(dir));
}

// The sample configuration may write its log in UTF-8 or in CP866.
bool has(const std::string& text, const char* cp866) {
    return text.find(cp866) != std::string::npos ||
           text.find(utf8FromCp866(cp866)) != std::string::npos;
}

} // namespace

TEST(LineProgram, InitialisesTheVirtualModem) {
    struct Case {
        const char* name;
        const char* init;
        int exitCode;
        bool failureLogged;
    };
    const Case cases[] = {{"modem answers OK", "ATZ^r", 9, false},
                          {"modem answers ERROR", "ATJ^r", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kolok-line");
        sampleSetup(dir, "tcp:127.0.0.1:0", c.init);
        ProgramResult r = runMailer(dir);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        std::string log = readFile(dir / "Kolok!.Log");
        EXPECT_TRUE(has(log, "Операционная Система"_cp)) << log;
        EXPECT_FALSE(has(log, "Hет доступа к поpту"_cp));
        EXPECT_EQ(has(log, "Hевозможно проинициализировать модем, стоп."_cp), c.failureLogged)
            << log;
    }
}

TEST(LineProgram, MissingTtyEndsTheRun) {
    TempDir dir("kolok-line");
    sampleSetup(dir, "/dev/kolok-no-such-tty", "ATZ^r");
    ProgramResult r = runMailer(dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(utf8FromCp866("Hевозможно откpыть поpт /dev/kolok-no-such-tty - 2"_cp)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(utf8FromCp866("Hет доступа к поpту"_cp)), std::string::npos);
    EXPECT_NE(r.out.find(utf8FromCp866("Конец, код выхода 1"_cp)), std::string::npos);
}

namespace {

std::string pidText(int pid) {
    char b[16];
    std::snprintf(b, sizeof b, "%10d\n", pid);
    return b;
}

std::string ptyConfig(const std::string& device) {
    return "Define Miscellaneous\n Circle 1 1\n LogName Kolok!.Log\n InBound ./inbound\n"
           " OutBound ./out 2\n Flags ./flags\nEnd\n"
           "Define Modem\n Port 1\n Device \"" +
           device +
           "\"\n Init \"ATZ^r\"\nEnd\n"
           "Define EMSI\n Address 2:5020/9999\nEnd\n"
           "Define Process\n Flag stop.flg Exit 4\nEnd\nComplete.\n";
}

} // namespace

TEST(LineProgram, SerialDeviceUnderAUucpLock) {
    FakeModem fake([](FakeModem&, const std::string& line) {
        return line.rfind("AT", 0) == 0 ? std::string("OK\r\n") : std::string();
    });
    ASSERT_FALSE(fake.slavePath().empty());
    TempDir locks("kolok-locks");
    const std::string lockName = UucpLock::lockName(fake.slavePath());
    const std::string lock = locks / lockName;

    // Another program holds the tty: its lock, written by itself, holds its PID.
    {
        ProgramRun sh;
        sh.path = "/bin/sh";
        sh.args = {"-c", "printf '%10d\\n' $$ > " + lockName + "; exec sleep 30"};
        sh.workDir = locks.str();
        BackgroundProgram holder(sh);
        for (int i = 0; i < 200 && TempDir::readFile(lock).empty(); ++i)
            ::usleep(10000);
        ASSERT_EQ(TempDir::readFile(lock), pidText(holder.pid()));

        TempDir dir("kolok-line");
        dir.write("Kolok!.Ctl", ptyConfig(fake.slavePath()));
        ProgramRun run = mailerRun(dir);
        run.env.push_back("KOLOK_LOCK_DIR=" + locks.str());
        ProgramResult r = runProgram(run);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.out.find(utf8FromCp866("занят другой программой"_cp)), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("процесс " + std::to_string(holder.pid())), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(utf8FromCp866("Hет доступа к поpту"_cp)), std::string::npos);
        EXPECT_TRUE(fake.lines().empty()); // the modem was never touched
        EXPECT_EQ(TempDir::readFile(lock), pidText(holder.pid()));
    }

    // The holder is gone and its lock stale: the mailer removes it, holds the tty under its own
    // lock while it runs and leaves no lock behind.
    ASSERT_TRUE(std::filesystem::exists(lock));
    TempDir dir("kolok-line");
    dir.write("Kolok!.Ctl", ptyConfig(fake.slavePath()));
    ProgramRun run = mailerRun(dir);
    run.env.push_back("KOLOK_LOCK_DIR=" + locks.str());
    BackgroundProgram mailer(run);
    bool ours = false;
    for (int i = 0; i < 1000 && !ours; ++i) {
        ours = TempDir::readFile(lock) == pidText(mailer.pid());
        if (!ours) ::usleep(10000);
    }
    EXPECT_TRUE(ours) << TempDir::readFile(lock);
    dir.write("flags/stop.flg", "");
    ProgramResult r;
    ASSERT_TRUE(mailer.wait(std::chrono::seconds(30), &r));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_FALSE(fake.lines().empty()); // initialised
    EXPECT_FALSE(std::filesystem::exists(lock));
}
