// Outside programs: waited for or detached, the one descriptor they inherit, no zombie left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/host_checks.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using kolok::test::TempDir;
using namespace std::chrono_literals;

using kolok::test::descriptors;

namespace {

ProgramStart shell(const std::string& command, int keepFd = -1) {
    ProgramStart s;
    s.args = {"/bin/sh", "-c", command};
    s.keepFd = keepFd;
    return s;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ProcessWait, WaitsAndReportsTheStatus) {
    TempDir dir{"kolok-proc"};
    int status = -1;
    ASSERT_EQ(runProgramAndWait(shell("sleep 0.2; echo done > " + dir / "out; exit 3"), &status),
              0);
    EXPECT_EQ(dir.read("out"), "done\n"); // written before we returned
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessStartFailure, ErrnoOfTheStart) {
    TempDir dir{"kolok-start"};
    const std::string garbage = dir.write("garbage", std::string("\x01\x02\x03\x04", 4));
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    const struct {
        std::vector<std::string> args;
        int error;
    } cases[] = {
        {{"/nonexistent/sh", "-c", "true"}, ENOENT},
        {{"no-such-program-anywhere"}, ENOENT},
        {{garbage}, ENOEXEC}, // found and executable, refused by exec in the child
        {{}, ENOENT},
    };
    for (const auto& c : cases) {
        ProgramStart s;
        s.args = c.args;
        EXPECT_EQ(runProgramAndWait(s), c.error) << (c.args.empty() ? "" : c.args[0]);
        DetachedPrograms detached;
        EXPECT_EQ(detached.start(s), c.error);
        EXPECT_EQ(detached.running(), 0u);
    }
    ProgramStart s;
    s.args = {"sh", "-c", "true"}; // found along PATH
    EXPECT_EQ(runProgramAndWait(s), 0);
}

// Only 0, 1, 2 and the kept descriptor reach the program, even descriptors of ours opened
// without close-on-exec; the kept one arrives in blocking mode and gets its mode back.
TEST(ProcessDescriptors, OnlyThePortIsInherited) {
    TempDir dir{"kolok-fds"};
    int port[2], bait[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, port), 0);
    ASSERT_EQ(::pipe(bait), 0); // no O_CLOEXEC: would leak without the closing in the child
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    const std::string listing = dir / "fds";
    ASSERT_EQ(runProgramAndWait(shell("exec ls -l /proc/self/fd > " + listing + "; echo x >&" +
                                          std::to_string(port[0]),
                                      port[0])),
              0);
    std::map<int, std::string> fds = descriptors(dir.read("fds"));
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
    EXPECT_TRUE(fds.count(port[0])) << dir.read("fds");
    for (const auto& [fd, target] : fds) {
        if (fd <= 2 || fd == port[0]) continue;
        // ls's own directory descriptor is the only other one.
        EXPECT_NE(target.find("/fd"), std::string::npos) << fd << " -> " << target;
    }
    EXPECT_FALSE(fds.count(bait[0]) || fds.count(bait[1]) || fds.count(leak)) << dir.read("fds");
    EXPECT_NE(::fcntl(port[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(port[0], F_GETFD) & FD_CLOEXEC, 0); // ours stays close-on-exec

    // The kept descriptor is usable by the program.
    ASSERT_EQ(runProgramAndWait(shell("echo hello >&" + std::to_string(port[0]), port[0])), 0);
    char buf[16] = {};
    EXPECT_EQ(::read(port[1], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "hello\n");
    for (int fd : {port[0], port[1], bait[0], bait[1], leak})
        ::close(fd);
}

// A detached program runs in a session of its own, we go on at once, and once it has ended
// it is reaped: no zombie stays.
TEST(ProcessDetached, NotWaitedForAndNoZombie) {
    DetachedPrograms detached;
    TempDir dir{"kolok-detach"};
    const std::string out = dir / "run.out";
    ProgramStart s = shell("echo $$ > " + dir / "pid; ps -o sid= -p $$ > " + dir / "sid" +
                           "; sleep 0.5; echo output; echo error >&2");
    s.outputPath = out;
    const auto begin = std::chrono::steady_clock::now();
    int started = 0;
    ASSERT_EQ(detached.start(s, &started), 0);
    EXPECT_EQ(detached.running(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 400ms);
    EXPECT_EQ(dir.read("run.out"), ""); // still sleeping
    for (int i = 0; i < 100 && dir.read("run.out").find("error") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dir.read("run.out"), "output\nerror\n");
    const pid_t pid = std::stoi(dir.read("pid"));
    EXPECT_EQ(pid, started);
    EXPECT_EQ(std::stoi(dir.read("sid")), pid); // a session leader
    for (int i = 0; i < 100 && !gone(pid); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone(pid)); // reaped, not a zombie
    EXPECT_EQ(detached.running(), 0u);
}

TEST(ProcessDetached, OutputFileIsNotFollowedThroughALink) {
    TempDir dir{"kolok-link"};
    const std::string target = dir.write("target", "keep");
    std::filesystem::create_symlink(target, dir / "run.out");
    ProgramStart s = shell("echo planted");
    s.outputPath = dir / "run.out";
    DetachedPrograms detached;
    ASSERT_EQ(detached.start(s), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dir.read("target"), "keep"); // the output went to /dev/null instead
}

} // namespace
