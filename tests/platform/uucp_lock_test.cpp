// The UUCP lock of a serial device against lock files left by other programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/uucp_lock.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
namespace fs = std::filesystem;

namespace {

std::string pidText(int pid) {
    char b[16];
    std::snprintf(b, sizeof b, "%10d\n", pid);
    return b;
}

// The PID of a process that has ended and been reaped.
int deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<int>(child);
}

void makeOld(const std::string& path) {
    const std::time_t t = std::time(nullptr) - 60;
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

TEST(UucpLock, LockNames) {
    EXPECT_EQ(UucpLock::lockName("/dev/ttyS0"), "LCK..ttyS0");
    EXPECT_EQ(UucpLock::lockName("/dev/ttyUSB1"), "LCK..ttyUSB1");
    EXPECT_EQ(UucpLock::lockName("/dev/pts/3"), "LCK..pts_3");
    EXPECT_EQ(UucpLock::lockName("ttyACM0"), "LCK..ttyACM0");
}

TEST(UucpLock, ExistingLockFiles) {
    // A process of another program that holds a lock it wrote itself, in the usual form.
    TempDir holderDir("kolok-uucp-holder");
    ProgramRun sh;
    sh.path = "/bin/sh";
    sh.args = {"-c", "printf '%10d\\n' $$ > LCK..ttyS9; exec sleep 600"};
    sh.workDir = holderDir.str();
    BackgroundProgram holder(sh);
    // Until the whole line is written: a loaded machine may take a while to start the shell.
    std::string held;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((held = TempDir::readFile(holderDir / "LCK..ttyS9")).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        ::usleep(10000);
    ASSERT_EQ(held, pidText(holder.pid()));

    struct Case {
        const char* name;
        std::string content; // of LCK..ttyS9 before the claim; "-" none
        bool old;            // written a minute ago
        UucpLock::Result result;
        int owner;
    };
    int binary = holder.pid();
    const Case cases[] = {
        {"no lock", "-", false, UucpLock::Result::Taken, 0},
        {"live holder, ASCII", held, false, UucpLock::Result::Busy, holder.pid()},
        {"live holder, binary", std::string(reinterpret_cast<char*>(&binary), 4), false,
         UucpLock::Result::Busy, holder.pid()},
        {"live holder without padding", std::to_string(holder.pid()) + "\n", false,
         UucpLock::Result::Busy, holder.pid()},
        // four bytes, as a three-digit PID without padding gives them
        {"live holder in four characters", "  1\n", false, UucpLock::Result::Busy, 1},
        {"dead holder", pidText(deadPid()), false, UucpLock::Result::Taken, 0},
        {"our own PID from an earlier run", pidText(::getpid()), false, UucpLock::Result::Taken, 0},
        {"empty, just being written", "", false, UucpLock::Result::Busy, 0},
        {"garbage, old", "no pid here\n", true, UucpLock::Result::Taken, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kolok-uucp");
        const std::string lock = dir / "LCK..ttyS9";
        if (c.content != "-") dir.write("LCK..ttyS9", c.content);
        if (c.old) makeOld(lock);
        {
            UucpLock l(dir.str());
            EXPECT_EQ(l.claim("/dev/ttyS9"), c.result);
            EXPECT_EQ(l.owner(), c.owner);
            EXPECT_EQ(l.lockPath(), lock);
            if (c.result == UucpLock::Result::Taken) {
                EXPECT_EQ(TempDir::readFile(lock), pidText(::getpid()));
                struct stat st;
                ASSERT_EQ(::stat(lock.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0644u);
            } else {
                EXPECT_EQ(TempDir::readFile(lock), c.content); // left as it was
            }
        }
        // Released with the object; another's lock stays. No temporary file is left.
        EXPECT_EQ(fs::exists(lock), c.result != UucpLock::Result::Taken);
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().rfind("LTMP.", 0), std::string::npos);
    }
}

TEST(UucpLock, LinksAreNeverFollowed) {
    TempDir dir("kolok-uucp");
    const std::string target = dir.write("target", "keep\n");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "LCK..ttyS9").c_str()), 0);
    makeOld(dir / "LCK..ttyS9");
    UucpLock l(dir.str());
    EXPECT_NE(l.claim("/dev/ttyS9"), UucpLock::Result::Taken);
    EXPECT_EQ(TempDir::readFile(target), "keep\n");
    EXPECT_TRUE(fs::is_symlink(dir / "LCK..ttyS9"));

    // A link planted at the temporary name is not written through either.
    TempDir dir2("kolok-uucp");
    const std::string target2 = dir2.write("target", "keep\n");
    ASSERT_EQ(::symlink(target2.c_str(), (dir2 / ("LTMP." + std::to_string(::getpid()))).c_str()),
              0);
    UucpLock l2(dir2.str());
    EXPECT_EQ(l2.claim("/dev/ttyS9"), UucpLock::Result::Taken);
    EXPECT_EQ(TempDir::readFile(target2), "keep\n");
}

TEST(UucpLock, ReleaseLeavesALockThatIsNoLongerOurs) {
    TempDir dir("kolok-uucp");
    UucpLock l(dir.str());
    ASSERT_EQ(l.claim("/dev/ttyS9"), UucpLock::Result::Taken);
    dir.write("LCK..ttyS9", pidText(1)); // removed by hand and taken by another program
    l.release();
    EXPECT_EQ(TempDir::readFile(dir / "LCK..ttyS9"), pidText(1));
}

TEST(UucpLock, MissingDirectoryFails) {
    UucpLock l("/nonexistent-kolok-lock-dir");
    EXPECT_EQ(l.claim("/dev/ttyS9"), UucpLock::Result::Failed);
    EXPECT_EQ(l.error(), ENOENT);
    EXPECT_FALSE(l.held());
}
