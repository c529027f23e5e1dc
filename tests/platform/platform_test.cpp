#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "platform/line_lock.h"
#include "platform/owner_mark.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "tests/support/tempdir.h"

using namespace kolok;

TEST(Files, NamesWithoutRegardToCase) {
    test::TempDir dir;
    dir.write("Hello.TXT", "1");
    dir.write("same", "2");
    dir.write("SAME", "3");
    EXPECT_EQ(findNameNoCase(dir.str(), "hello.txt").value_or(""), "Hello.TXT");
    EXPECT_EQ(findNameNoCase(dir.str(), "SAME").value_or(""), "SAME"); // exact match first
    EXPECT_FALSE(findNameNoCase(dir.str(), "missing"));
    EXPECT_EQ(resolvePathNoCase(dir / "HELLO.txt"), dir / "Hello.TXT");
    EXPECT_EQ(resolvePathNoCase(dir / "none.txt"), dir / "none.txt");
}

TEST(Files, DirectoryReadWholeAndClosed) {
    // More entries than one block of the kernel's listing holds, a name with bytes above 127, a
    // directory and a symbolic link; "." and ".." are left out.
    test::TempDir dir;
    const std::string odd = "\xE0\xAD\xA2 \x01name";
    for (int i = 0; i < 2000; ++i)
        dir.write("file-with-a-rather-long-name-" + std::to_string(i), "");
    dir.write(odd, "");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
    std::map<std::string, EntryType> seen;
    ASSERT_TRUE(readDirectory(dir.str(), [&](std::string_view name, EntryType type, int) {
        EXPECT_TRUE(seen.emplace(name, type).second) << name;
    }));
    EXPECT_EQ(seen.size(), 2000u + 3);
    // Unknown where the file system records no types.
    EXPECT_TRUE(seen[odd] == EntryType::Regular || seen[odd] == EntryType::Unknown);
    EXPECT_TRUE(seen["sub"] == EntryType::Directory || seen["sub"] == EntryType::Unknown);
    EXPECT_EQ(seen["link"], EntryType::Unknown); // a stat tells what it leads to
    EXPECT_FALSE(readDirectory(dir / "missing", [](std::string_view, EntryType, int) {}));

    // A callback that throws leaves no descriptor open.
    auto open = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = open();
    EXPECT_THROW(readDirectory(dir.str(), [](std::string_view, EntryType,
                                             int) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(open(), before);
}

namespace {
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
} // namespace

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first)); // the move leaves nothing to close behind
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): tested here
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        second = UniqueFd(b); // closes a, takes b
        EXPECT_FALSE(isOpen(a));
        EXPECT_TRUE(isOpen(b));
        EXPECT_EQ(second.release(), b); // handed over: stays open past the owner
    }
    EXPECT_TRUE(isOpen(b));
    UniqueFd again(b);
    EXPECT_EQ(again.reset(), 0);
    EXPECT_FALSE(isOpen(b));
    EXPECT_EQ(again.reset(), 0); // nothing held: nothing closed
}

TEST(UniqueFile, ReportsTheCloseAndClosesOnScopeEnd) {
    test::TempDir dir;
    UniqueFile f(std::fopen((dir / "x").c_str(), "w"));
    ASSERT_TRUE(f);
    const int fd = ::fileno(f.get());
    std::fputs("text", f.get());
    EXPECT_EQ(f.reset(), 0); // the buffered text is written by the close
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(std::filesystem::file_size(dir / "x"), 4u);
    int kept = -1;
    {
        UniqueFile g(std::fopen((dir / "x").c_str(), "r"));
        kept = ::fileno(g.get());
        EXPECT_TRUE(isOpen(kept));
    }
    EXPECT_FALSE(isOpen(kept));
}

TEST(Files, SpaceAndTimes) {
    test::TempDir dir;
    std::uint64_t bytes = 0;
    EXPECT_EQ(freeSpace(dir.str(), bytes), 0);
    EXPECT_GT(bytes, 0u);
    const std::string f = dir.write("f", "x");
    EXPECT_EQ(setFileTime(f, 946684800), 0);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 946684800);
    EXPECT_NE(setFileTime(dir / "missing", 0), 0);
}

TEST(LineLock, OneClaimPerFileHoweverItIsNamed) {
    test::TempDir dir;
    const std::string file = dir.write("Kolok!.Ctl", "");
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link.ctl").c_str()), 0);
    LineLocks mine;
    ASSERT_EQ(mine.claim(file), ClaimResult::Taken);
    EXPECT_EQ(mine.claim(file), ClaimResult::Taken); // held already by this object
    {
        LineLocks other; // a second holder in the same process conflicts like a process
        EXPECT_EQ(other.claim(file), ClaimResult::HeldByOther);
        EXPECT_EQ(other.claim(dir / "link.ctl"), ClaimResult::HeldByOther);
        EXPECT_EQ(other.claim(dir / "./sub/../Kolok!.Ctl"), ClaimResult::HeldByOther);
        EXPECT_EQ(other.claim(dir / "another.ctl"), ClaimResult::Taken); // a file not yet made
    }
    EXPECT_EQ(LineLocks::canonicalPath(dir / "sub/../Kolok!.Ctl"), LineLocks::canonicalPath(file));
}

TEST(LineLock, ReleasedWithItsHolder) {
    test::TempDir dir;
    const std::string file = dir / "Kolok!.Log";
    {
        LineLocks first;
        ASSERT_EQ(first.claim(file), ClaimResult::Taken);
    }
    LineLocks second;
    EXPECT_EQ(second.claim(file), ClaimResult::Taken);
}

// Another local user must not be able to keep a line from starting by making or holding the
// lock file of its configuration first.
TEST(LineLock, AnotherUserCannotHoldTheLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir dir;
    const std::string file = dir.write("Kolok!.Ctl", "");
    const std::string lockFile = LineLocks::lockFileFor(LineLocks::canonicalPath(file));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(10); // never outlives the test
        char held = 'n';
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, 0644);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held = 'y';
        }
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = '?';
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'n');
    LineLocks mine;
    EXPECT_EQ(mine.claim(file), ClaimResult::Taken);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(Sync, QueueAndSemaphore) {
    MessageQueue<int> q;
    EventSemaphore done;
    std::vector<int> got;
    std::thread reader([&] {
        while (auto v = q.pop())
            got.push_back(*v);
        done.post();
    });
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(q.push(i), 0);
    q.close();
    EXPECT_EQ(q.push(100), 1);
    EXPECT_TRUE(done.waitFor(std::chrono::seconds(10)));
    reader.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(got[i], i);
    EXPECT_FALSE(q.popFor(std::chrono::milliseconds(1)));
}

TEST(Threads, NiceLevels) {
    EXPECT_EQ(niceForPriority(2, 0), 0);
    EXPECT_EQ(niceForPriority(1, 0), 19);
    EXPECT_EQ(niceForPriority(2, 5), -5);
    EXPECT_EQ(niceForPriority(3, 30), -20); // clamped
    int before = 0, after = 0;
    std::thread t([&] {
        before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()));
        EXPECT_EQ(lowerThreadPriority(2), 0);
        after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()));
    });
    t.join();
    EXPECT_EQ(after, std::min(before + 2, 19));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId())), before);
}

TEST(Signals, ChildGetsDefaultSignalsBack) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr); // as the mailer's threads have it
        resetSignalsInChild();
        ::raise(SIGTERM);
        ::_exit(0); // reached only when the signal stayed blocked
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A mark names a process only by a number a process can have: a longer one read into pid_t
// would name another process (or, as -1 or 0, every process or the group).
TEST(OwnerMark, ProcessNumberOfAMark) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string here = std::string(" ") + host + "\n";
    const long self = ::getpid();
    struct Case {
        std::string content;
        long pid;
        OwnerState state;
    } cases[] = {
        {ownerMark(), self, OwnerState::Alive},
        {"Kolok! " + std::to_string(self) + here, self, OwnerState::Alive},
        {"Kolok! " + std::to_string(self) + " elsewhere\n", self, OwnerState::NotOurs},
        {"Kolok! " + std::to_string(self) + here.substr(0, 3), 0, OwnerState::NotOurs},
        {"Kolok! " + std::to_string(4294967296L + self) + here, 0, OwnerState::NotOurs},
        {"Kolok! 4294967295" + here, 0, OwnerState::NotOurs},
        {"Kolok! 4294967296" + here, 0, OwnerState::NotOurs},
        {"Kolok! 0" + here, 0, OwnerState::NotOurs},
        {"binkd " + std::to_string(self) + here, 0, OwnerState::NotOurs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ownerPid(c.content), c.pid) << c.content;
        EXPECT_EQ(ownerState(c.content), c.state) << c.content;
    }
}
