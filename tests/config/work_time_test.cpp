// Work-time windows: parsing into half-hour slots, and the inside test in local time and UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "config/work_time.h"

using namespace kolok;

namespace {

constexpr int kSun = 0, kMon = 1, kTue = 2, kWed = 3, kThu = 4, kFri = 5, kSat = 6;
const std::vector<int> kAllDays = {kSun, kMon, kTue, kWed, kThu, kFri, kSat};

// Half hours from..to (inclusive) on the given days.
struct Span {
    std::vector<int> days;
    int from, to;
};

struct WorkTimeCase {
    const char* text;
    bool valid;
    bool utc;
    std::vector<Span> set; // every other slot is clear
};

std::string slotsOf(const WorkTime& w) {
    std::string s;
    for (int d = 0; d < 7; ++d) {
        for (int h = 0; h < 48; ++h)
            s += w.slot(d, h) ? '1' : '.';
        s += '\n';
    }
    return s;
}

std::string expectedSlots(const std::vector<Span>& spans) {
    std::string s(7 * 49, '.');
    for (int d = 0; d < 7; ++d)
        s[d * 49 + 48] = '\n';
    for (const Span& sp : spans)
        for (int d : sp.days)
            for (int h = sp.from; h <= sp.to; ++h)
                s[d * 49 + h] = '1';
    return s;
}

} // namespace

TEST(WorkTime, Parsing) {
    const std::vector<WorkTimeCase> cases = {
        {"08:00-18:00", true, false, {{kAllDays, 16, 35}}},
        {"8-18", true, false, {{kAllDays, 16, 35}}},
        {"22:00-06:00", true, false, {{kAllDays, 44, 47}, {kAllDays, 0, 11}}},
        {"1.09:00-5.17:30", true, false, {{{kMon, kTue, kWed, kThu, kFri}, 18, 34}}},
        {"6.20:00-2.06:00",
         true,
         false,
         {{{kSat, kSun, kMon, kTue}, 40, 47}, {{kSat, kSun, kMon, kTue}, 0, 11}}},
        {"0.10:00-0.11:00", true, false, {{{kSun}, 20, 21}}},
        {"7.10:00-11:00", true, false, {{{kSun}, 20, 21}}},
        {"10:15-10:20", true, false, {{kAllDays, 0, 47}}},
        {"10:29-10:30", true, false, {{kAllDays, 20, 20}}},
        {"CM", true, false, {{kAllDays, 0, 47}}},
        {"cm,08:00-09:00", true, false, {{kAllDays, 0, 47}}},
        {"TAB", true, true, {{kAllDays, 0, 1}}},
        {"Tab", true, true, {{kAllDays, 1, 2}}},
        {"UTAB", true, true, {{kAllDays, 0, 1}}},
        {"TxA", true, true, {{kAllDays, 47, 47}}},
        {"TAB,WCD", true, true, {{{kMon, kTue, kWed, kThu, kFri}, 0, 1}, {{kSat, kSun}, 4, 5}}},
        {"TAY", false, true, {}},
        {"25:00-26:00", false, false, {}},
        {"10:60-11:00", false, false, {}},
        {"8.10:00-11:00", false, false, {}},
        {"1.2.10:00-11:00", false, false, {}},
        {"10:00:00-11:00", false, false, {}},
        {"10:00", false, false, {}},
        {"10:00-", false, false, {}},
        {"1a:00-11:00", false, false, {}},
        {"", false, false, {}},
        {"08:00-09:00,bad,10:00-11:00", false, false, {{kAllDays, 16, 17}, {kAllDays, 20, 21}}},
    };
    for (const WorkTimeCase& c : cases) {
        WorkTime w(c.text);
        EXPECT_EQ(w.isValid(), c.valid) << c.text;
        EXPECT_EQ(w.isUTC(), c.utc) << c.text;
        if (c.valid || !c.set.empty()) {
            EXPECT_EQ(slotsOf(w), expectedSlots(c.set)) << c.text;
        }
    }
}

TEST(WorkTime, CopiesAndPrintForm) {
    WorkTime none(static_cast<const char*>(nullptr));
    EXPECT_TRUE(none.isValid());
    EXPECT_FALSE(none.text());
    WorkTime w("TAB");
    WorkTime copy(w); // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
    EXPECT_TRUE(copy.isEqual(w));
    EXPECT_TRUE(copy.isUTC());
    EXPECT_EQ(copy.hashValue(), 7u * 0x03u);
    std::ostringstream out;
    WorkTime("1.00:00-1.01:00").printOn(out);
    EXPECT_EQ(out.str(), "{{Valid}{Local}{Str:1.00:00-1.01:00}{0:000000000000}{1:030000000000}"
                         "{2:000000000000}{3:000000000000}{4:000000000000}{5:000000000000}"
                         "{6:000000000000}}\n");
}

TEST(WorkTime, InsideInLocalTimeAndUtc) {
    const char* saved = std::getenv("TZ");
    const std::string keep = saved ? saved : "";
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    // Tuesday 22 December 2026, 05:30 UTC = 08:30 in MSK-3.
    const std::time_t t = 1797917400;
    {
        std::tm tm{};
        gmtime_r(&t, &tm);
        ASSERT_EQ(tm.tm_wday, kTue);
        ASSERT_EQ(tm.tm_hour, 5);
        ASSERT_EQ(tm.tm_min, 30);
    }
    EXPECT_TRUE(WorkTime("08:00-09:00").inside(t));  // local 08:30
    EXPECT_FALSE(WorkTime("05:00-06:00").inside(t)); // that is UTC, not local
    EXPECT_TRUE(WorkTime("TFG").inside(t));          // UTC 05:30 is half hour 11
    EXPECT_FALSE(WorkTime("TIJ").inside(t));         // UTC 08:00-09:00
    EXPECT_TRUE(WorkTime("2.08:30-2.08:31").inside(t));
    EXPECT_FALSE(WorkTime("3.08:00-3.09:00").inside(t));
    EXPECT_FALSE(WorkTime("08:00-08:30").inside(t)); // half hour 16 only; 08:30 is 17
    EXPECT_TRUE(WorkTime("CM").inside(0));           // now
    if (saved)
        ::setenv("TZ", keep.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
