#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"
#include "ui/main_screen.h"

namespace kolok::ui {
namespace {

// The composed characters of a 1-based screen row.
std::string rowOf(MainScreen& s, int row) {
    std::string out;
    for (int c = 0; c < s.screen().columns(); ++c)
        out += static_cast<char>(cellChar(s.screen().composed(c, row - 1)));
    return out;
}

// Polls (real time, bounded) until the condition holds.
template <typename F> bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// The statistics window of an 80 x 25 screen (a console that was not started draws nothing
// on the terminal; the screen's cells are read back).
TEST(QueueStatsWindow, RefreshedEverySecondUntilTheScreenStops) {
    Console console;
    ManualClock clock;
    std::atomic<int> reads{1};
    MainScreenOptions o;
    o.clock = &clock;
    o.queueStats = [&] { return "min=1 ave=1 [" + std::to_string(reads.load()) + "/1:0] max=1"; };
    MainScreen screen(console, o);
    test::RecordingLog log;
    screen.start(log);
    // 60 x 3 at column 11, row 12: the title in the top frame, the line centred below.
    EXPECT_TRUE(eventually([&] { return rowOf(screen, 13).find("[1/1:0]") != std::string::npos; }));
    EXPECT_EQ(rowOf(screen, 12).substr(10, 60).find(" inQueueStat "), 23u);
    const std::string line = rowOf(screen, 13).substr(10, 60);
    EXPECT_EQ(line.substr(1, 58).find("min=1"),
              (58 - std::string("min=1 ave=1 [1/1:0] max=1").size()) / 2);
    EXPECT_TRUE(log.contains("Запущен монитоp очеpеди модема"_cp));
    reads = 22;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_NE(rowOf(screen, 13).find("[1/1:0]"), std::string::npos) << "not before a second";
    clock.advance(1000);
    EXPECT_TRUE(
        eventually([&] { return rowOf(screen, 13).find("[22/1:0]") != std::string::npos; }));
    screen.stop();
    reads = 333;
    clock.advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rowOf(screen, 13).find("[333/"), std::string::npos);
}

TEST(QueueStatsWindow, NotShownWithoutQueueStats) {
    Console console;
    MainScreen screen(console, MainScreenOptions{});
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(rowOf(screen, r).find("inQueueStat"), std::string::npos);
    // No terminal keys: the abort check has nothing to report.
    EXPECT_EQ(screen.checkAbortKey(2), 0);
}

} // namespace
} // namespace kolok::ui
