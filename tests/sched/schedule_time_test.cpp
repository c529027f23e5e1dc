#include "sched/schedule_time.h"

#include <gtest/gtest.h>

using kolok::SchedRecord;

TEST(ScheduleTime, TimeTokens) {
    struct Case {
        const char* token;
        bool ok;
        int dayOfMonth, dayOfWeek;
        std::int32_t start;
    } const cases[] = {
        {"23:00", true, 0, 0, 23 * 3600},
        {"10:30", true, 0, 0, 10 * 3600 + 30 * 60},
        {"5.23:00", true, 0, 5, 23 * 3600},
        {"1-00:05", true, 1, 0, 5 * 60},
        {"1.9:15", true, 0, 1, 9 * 3600 + 15 * 60},
        {"15-3.12:00:30", true, 15, 3, 12 * 3600 + 30},
        {"7", true, 0, 0, 7 * 3600},
        {"10:", true, 0, 0, 10 * 3600},
        {"5.", true, 0, 5, 0},
        {"25:00", true, 0, 0, 25 * 3600}, // accepted; never comes
        {"99999:99999:99999", true, 0, 0, (32767 * 60 + 32767) * 60 + 32767},
        {"10:00:00:00", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"10h30", false, 0, 0, 0},
        {"10::30", false, 0, 0, 0},
        {":30", false, 0, 0, 0},
        {"-1:00", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SchedRecord r;
        r.Start = -1;
        EXPECT_EQ(kolok::parseScheduleTime(c.token, r), c.ok) << c.token;
        if (!c.ok) {
            EXPECT_EQ(r.Start, -1) << c.token;
            continue;
        }
        EXPECT_EQ(r.DayOfMonth, c.dayOfMonth) << c.token;
        EXPECT_EQ(r.DayOfWeek, c.dayOfWeek) << c.token;
        EXPECT_EQ(r.Start, c.start) << c.token;
    }
}

TEST(ScheduleTime, ActionWindowText) {
    SchedRecord r;
    kolok::parseScheduleTime("1-00:05", r);
    EXPECT_EQ(kolok::scheduleTimeText(r), "1-00:05");
    kolok::parseScheduleTime("5.23:00:07", r);
    EXPECT_EQ(kolok::scheduleTimeText(r), "5.23:00:07");
    kolok::parseScheduleTime("9:5", r);
    EXPECT_EQ(kolok::scheduleTimeText(r), "09:05");
}

TEST(ScheduleTime, LocalDate) {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 27, tm.tm_hour = 12, tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm); // Sunday 27 Dec 2026
    const auto d = kolok::ScheduleDate::local(t);
    EXPECT_EQ(d.day, 27);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.weekday, 0);
    EXPECT_EQ(kolok::secondsOfDay(t), 12 * 3600);
}
