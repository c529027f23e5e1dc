#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.h"
#include "mailflow/housekeeping.h"

using namespace kolok;
using namespace kolok::mftest;

namespace {

struct HousekeepingFixture : ::testing::Test {
    TempDir tmp;
    RecordingLog log;
    Outbound ob{OutboundOptions{tmp / "out/", 2, ""}, log};
    std::atomic<int> rtsOff{0}, rtsOn{0};

    std::function<void(bool)> rts() {
        return [this](bool on) { (on ? rtsOn : rtsOff)++; };
    }
    std::string flag(const std::string& name, long ageMinutes) {
        mftest::writeFile(tmp / name, "");
        mftest::setAge(tmp / name, ageMinutes * 60);
        return tmp / name;
    }
};

// Waits up to two seconds (or limitMs) for a condition.
template <class F> bool eventually(F f, int limitMs = 2000) {
    for (int i = 0; i < limitMs / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

} // namespace

TEST_F(HousekeepingFixture, BusyPassAgesFlagsEverywhere) {
    struct Case {
        const char* name;
        long ageMinutes;
        bool stays;
    } cases[] = {
        {"out/139c0001.bsy", 59, true},
        {"out/139c0002.bsy", 61, false},
        {"out/139C0003.BSY", 61, false},              // another program's case
        {"out/139c0001.pnt/00000003.bsy", 61, false}, // point flags are found
        {"out/139c0001.pnt/00000004.bsy", 10, true},
        {"out.001/018c002d.bsy", 61, false}, // zone 1
        {"OUT.001/018c002e.bsy", 61, false}, // zone directory in upper case
        {"out.bak/139c0001.bsy", 600, true}, // not a zone directory
        {"out/sysop.bsy", 600, true},        // not an address name
        {"out/139c0004.out", 600, true},     // not a flag
        {"out/139c0005.csy", 600, true},     // binkd's call setup: binkd's to remove
    };
    for (const auto& c : cases)
        flag(c.name, c.ageMinutes);
    Housekeeping hk(ob, {3600, 0, 0}, log, rts());
    EXPECT_EQ(hk.busyPass(), 5);
    for (const auto& c : cases)
        EXPECT_EQ(mftest::exists(tmp / c.name), c.stays) << c.name;
    EXPECT_EQ(rtsOff.load(), 5);
    EXPECT_EQ(rtsOn.load(), 5);
    ASSERT_EQ(log.utf8().size(), 1u);
    EXPECT_EQ(log.utf8()[0], "BSY пpоцессоp: 00:00, 5 удалено");
    EXPECT_FALSE(hk.busyPassRunning());

    log.clear();
    EXPECT_EQ(hk.busyPass(), 0); // nothing to delete: nothing logged
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HousekeepingFixture, TryResetDeletesEveryTryFile) {
    const char* tries[] = {"out/139c0001.try", "out/139C0002.TRY", "out/139c0001.pnt/00000003.try",
                           "out.001/018c002d.try"};
    for (const char* t : tries)
        mftest::writeFile(tmp / t, std::string("\0\0\7\0\0", 5));
    mftest::writeFile(tmp / "out/139c0001.out", "x");
    mftest::writeFile(tmp / "out.bak/139c0001.try", "x");
    Housekeeping hk(ob, {3600, 0, 0}, log);
    hk.startTryReset();
    ASSERT_TRUE(hk.waitTryReset(5000));
    for (const char* t : tries)
        EXPECT_FALSE(mftest::exists(tmp / t)) << t;
    EXPECT_TRUE(mftest::exists(tmp / "out/139c0001.out"));
    EXPECT_TRUE(mftest::exists(tmp / "out.bak/139c0001.try"));
    auto lines = log.utf8();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Thread ", 0), 0u);
    EXPECT_NE(lines[0].find(": Запущен монитоp счетчиков звонков"), std::string::npos);
    EXPECT_EQ(lines[1], "Сбpос счетчиков 00:00, 4 сбpошено");
}

TEST_F(HousekeepingFixture, BusyThreadRunsPassesAndStops) {
    std::string old = flag("out/139c0002.bsy", 600);
    {
        Housekeeping none(ob, {3600, 0, 0}, log);
        none.startBusyProcessor(); // BSYCheck 0: no thread
        EXPECT_TRUE(mftest::exists(old));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(none.busyPass(), 1); // the schedule's action still runs a pass
    }
    flag("out/139c0002.bsy", 600);
    ManualClock clock;
    {
        Housekeeping hk(ob, {3600, 1, 0, &clock}, log);
        hk.startBusyProcessor();
        EXPECT_TRUE(eventually([&] { return !mftest::exists(old); }));
        ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; })); // the pass is over
        // A flag that ages while the thread sleeps goes at the next pass, one interval later.
        flag("out/139c0003.bsy", 600);
        clock.advance(900);
        EXPECT_FALSE(eventually([&] { return !mftest::exists(tmp / "out/139c0003.bsy"); }, 50));
        clock.advance(100);
        EXPECT_TRUE(eventually([&] { return !mftest::exists(tmp / "out/139c0003.bsy"); }));
    } // the destructor ends the thread without waiting for the interval
    EXPECT_TRUE(log.contains(": Запущен .BSY пpоцессоp"_cp));

    RecordingLog log2;
    Outbound unset({"", 2, ""}, log2);
    Housekeeping hk(unset, {3600, 1, 0}, log2);
    hk.startBusyProcessor();
    EXPECT_TRUE(
        eventually([&] { return log2.contains("BSY пpоцессоp: не задан OutBound - стоп"_cp); }));
}
