#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "helpers.h"
#include "mailflow/generate.h"
#include "mailflow/queue.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

TEST(Generate, PollSendRequest) {
    TempDir tmp;
    RecordingLog log;
    Outbound ob({tmp / "out/", 2, ""}, log);
    const FIDOAddress a(2, 5020, 1), p(1, 396, 45, 3);

    // generatePoll twice logs once; the list is created empty in lower case.
    EXPECT_EQ(generatePoll(ob, a, Normal), 0);
    EXPECT_EQ(generatePoll(ob, a, Normal), 0);
    ASSERT_EQ(log.utf8(), (std::vector<std::string>{"Генеpиpую звонок на 2:5020/1 (обычно)"}));
    EXPECT_EQ(mftest::fileSizeOf(tmp / "out/139c0001.flo"), 0);

    // An existing list written by another program in upper case counts as existing.
    log.clear();
    mftest::writeFile(tmp / "out/139C0001.HLO", "/x/y\n");
    EXPECT_EQ(generatePoll(ob, a, Hold), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0001.hlo"));

    // removePoll keeps a list with lines, deletes an empty one.
    EXPECT_EQ(removePoll(ob, a, Hold), 0);
    EXPECT_TRUE(mftest::exists(tmp / "out/139C0001.HLO"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(removePoll(ob, a, Normal), 0);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0001.flo"));
    EXPECT_EQ(log.utf8(), (std::vector<std::string>{"Удаляю звонок на 2:5020/1 (обычно)"}));

    // generateSend with Hold appends to the existing list under its own name.
    EXPECT_EQ(generateSend(ob, a, "/files/a.zip", Hold), 0);
    EXPECT_EQ(mftest::readFile(tmp / "out/139C0001.HLO"), "/x/y\n/files/a.zip\n");

    // generateRequest with Crash: one .req line and an empty .clo, in a new zone and point
    // directory; the next rescan makes a crash entry.
    log.clear();
    EXPECT_EQ(generateRequest(ob, p, "FILES", Crash), 0);
    EXPECT_EQ(mftest::readFile(tmp / "out.001/018c002d.pnt/00000003.req"), "FILES\n");
    EXPECT_EQ(mftest::fileSizeOf(tmp / "out.001/018c002d.pnt/00000003.clo"), 0);
    EXPECT_EQ(log.utf8(), (std::vector<std::string>{"Генеpиpую запpос FILES с 1:396/45.3 (сpочно)",
                                                    "Генеpиpую звонок на 1:396/45.3 (сpочно)"}));
    PolicyFixture pf;
    pf.list(p, "1-396-45");
    SystemTable systems;
    QueueView view;
    Queue q(ob, pf.policy, systems, {}, log, view);
    q.rescan();
    QueueEntry* e = q.find(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->effectiveFlavour(), Crash);
    EXPECT_EQ(e->poll, 3);
    EXPECT_EQ(e->request, 6);

    // No base name: nothing happens.
    log.clear();
    EXPECT_EQ(generatePoll(ob, FIDOAddress(4096, 1, 1), Crash), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Generate, FailuresAreLogged) {
    TempDir tmp;
    RecordingLog log;
    mftest::writeFile(tmp / "out.001", "a file where a zone directory should be");
    Outbound ob({tmp / "out/", 2, ""}, log);
    EXPECT_EQ(generatePoll(ob, {1, 1, 1}, Crash), 1);
    EXPECT_EQ(generateSend(ob, {1, 1, 1}, "/x", Crash), 1);
    auto lines = log.utf8();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("Не могу создать `" + tmp / "out.001/00010001.clo' - ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("Генеpиpую пеpедачу /x на 1:1/1", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Hевозможно откpыть `" + tmp / "out.001/00010001.clo' - ", 0), 0u);
}

TEST(Generate, RemovePollOnlyUnderTheBusyFlag) {
    TempDir tmp;
    RecordingLog log;
    Outbound ob({tmp / "out/", 2, ""}, log);
    const FIDOAddress a(2, 5020, 1), p(1, 396, 45, 3);
    const std::string list = tmp / "out/139c0001.flo", flag = tmp / "out/139c0001.bsy";

    // Another program holds the address: the poll stays, so does its flag.
    mftest::writeFile(list, "");
    mftest::writeFile(flag, "");
    EXPECT_EQ(removePoll(ob, a, Normal), 1);
    EXPECT_TRUE(mftest::exists(list));
    EXPECT_TRUE(mftest::exists(flag));
    EXPECT_EQ(log.utf8(),
              (std::vector<std::string>{"Звонок на 2:5020/1 (обычно) не удален: адpес занят"}));

    // Free: deleted, and the flag taken for it is gone again, with the emptied point directory.
    std::remove(flag.c_str());
    EXPECT_EQ(removePoll(ob, a, Normal), 0);
    EXPECT_FALSE(mftest::exists(list));
    EXPECT_FALSE(mftest::exists(flag));
    mftest::writeFile(tmp / "out.001/018c002d.pnt/00000003.clo", "");
    EXPECT_EQ(removePoll(ob, p, Crash), 0);
    EXPECT_FALSE(mftest::exists(tmp / "out.001/018c002d.pnt"));

    // A tosser adding a line under the flag at the same moment: the line is never lost, whether
    // it comes before the look at the list, between the look and the deletion, or after.
    auto append = [&](int round) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int fd;
        while ((fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) {
            if (errno != EEXIST || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::yield();
        }
        ::close(fd);
        mftest::appendFile(list, "line " + std::to_string(round) + "\n");
        ::unlink(flag.c_str());
    };
    for (int round = 0; round < 1000; ++round) {
        mftest::writeFile(list, "");
        std::atomic<bool> go{false};
        std::thread tosser([&] {
            while (!go.load())
                std::this_thread::yield();
            append(round);
        });
        go.store(true);
        removePoll(ob, a, Normal);
        tosser.join();
        ASSERT_EQ(mftest::readFile(list), "line " + std::to_string(round) + "\n")
            << "round " << round;
        std::remove(list.c_str());
    }
}
