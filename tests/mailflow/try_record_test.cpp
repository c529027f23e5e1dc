#include <gtest/gtest.h>

#include "helpers.h"
#include "mailflow/queue.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

namespace {

struct TryFixture : ::testing::Test {
    TempDir tmp;
    RecordingLog log;
    PolicyFixture pf;
    SystemTable systems;
    QueueView view;
    Outbound ob{OutboundOptions{tmp / "out/", 2, ""}, log};
    Queue queue{ob, pf.policy, systems, {}, log, view};
};

} // namespace

TEST_F(TryFixture, RoundTripAndConnectPrefix) {
    QueueEntry e = queue.makeEntry({2, 5020, 1, 3});
    EXPECT_EQ(utf8FromCp866(e.lastResult), "Hе звонили");
    queue.recordAttempt(e, "NO CARRIER", false);
    queue.recordAttempt(e, "BUSY", false);
    EXPECT_EQ(mftest::readFile(tmp / "out/139c0001.pnt/00000003.try"),
              std::string("\0\0\2\0\4BUSY", 9));
    queue.recordAttempt(e, "Connect 33600/ARQ", true);
    EXPECT_EQ(e.lastResult, "33600/ARQ");

    QueueEntry again = queue.makeEntry({2, 5020, 1, 3}); // read back from the file
    EXPECT_EQ(again.connects, 1);
    EXPECT_EQ(again.failures, 0);
    EXPECT_EQ(again.lastResult, "33600/ARQ");

    // A result longer than the length byte can say is cut, not written past it.
    queue.recordAttempt(again, std::string(300, 'x'), false);
    QueueEntry longOne = queue.makeEntry({2, 5020, 1, 3});
    EXPECT_EQ(longOne.lastResult, std::string(255, 'x'));
    EXPECT_EQ(longOne.failures, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TryFixture, ShortFileIsLoggedDeletedAndGivesError) {
    const std::string path = tmp / "out/139c0001.try";
    struct Case {
        std::string bytes;
        bool bad;
    } cases[] = {
        {std::string("\1\0\2\0", 4), true},           // the 4-byte file
        {std::string("\1\0\2\0\5BUS", 8), true},      // text shorter than its length
        {std::string("\1\0\2\0\0", 5), false},        // complete, but no text
        {std::string("\1\0\2\0\2OKjunk", 11), false}, // trailing bytes are ignored
    };
    for (const auto& c : cases) {
        log.clear();
        mftest::writeFile(path, c.bytes);
        QueueEntry e = queue.makeEntry({2, 5020, 1});
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(log.lines().size(), c.bad ? 1u : 0u);
        EXPECT_EQ(mftest::exists(path), !c.bad);
        if (c.bad) {
            EXPECT_EQ(utf8FromCp866(e.lastResult), "Ошибка");
            EXPECT_EQ(e.connects + e.failures, 0);
            EXPECT_EQ(log.lines()[0].rfind("Hевозможно пpочитать из `"_cp + path, 0), 0u);
        } else {
            EXPECT_EQ(e.failures, 2);
        }
    }
    EXPECT_EQ(utf8FromCp866(queue.makeEntry({2, 5020, 1}).lastResult), "OK");
}

TEST_F(TryFixture, DisabledEntryAndWriteFailure) {
    CallRules rules;
    rules.allowed.push_back({CallRule::Address, [](const std::string&) { return false; }});
    Queue q(ob, pf.policy, systems, std::move(rules), log, view);
    mftest::writeFile(tmp / "out/139c0001.try", std::string("\1\0\2\0\2OK", 7));
    QueueEntry e = q.makeEntry({2, 5020, 1});
    EXPECT_FALSE(e.enabled);
    EXPECT_EQ(e.failures, 0); // a disabled entry does not read its counters
    EXPECT_EQ(utf8FromCp866(e.lastResult), "Hе звонили");

    // The .try path is a directory: the open fails and is logged.
    std::filesystem::create_directories(tmp / "out/139c0002.try");
    QueueEntry f = queue.makeEntry({2, 5020, 2});
    queue.recordAttempt(f, "BUSY", false);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("Hевозможно откpыть `"_cp), std::string::npos);
}

TEST_F(TryFixture, LinkPlantedAtTheTryNameIsNotWrittenThrough) {
    QueueEntry e = queue.makeEntry({2, 5020, 1, 0});
    std::filesystem::create_directories(tmp / "out");
    mftest::writeFile(tmp / "victim", "keep");
    std::filesystem::create_symlink(tmp / "victim", tmp / "out/139c0001.try");
    queue.recordAttempt(e, "BUSY", false);
    EXPECT_EQ(mftest::readFile(tmp / "victim"), "keep");
    EXPECT_EQ(mftest::readFile(tmp / "out/139c0001.try"), std::string("\0\0\1\0\4BUSY", 9));
}
