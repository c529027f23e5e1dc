#include "sched/schedule_file.h"

#include <gtest/gtest.h>

using namespace kolok;

namespace {

SchedRecord exitEvent() {
    SchedRecord r;
    r.Type = SchedTypeEvent;
    r.Action = SchedActionExit;
    r.Start = 23 * 3600;
    r.Name = "Night";
    r.RC = 5;
    return r;
}

} // namespace

TEST(CompiledSchedule, ExitEventByteForByte) {
    const ScheduleDate date{22, 12, 2026, 2};
    const std::string bytes = encodeSchedule(date, {exitEvent()});
    const unsigned char expected[] = {
        22,   12,   0xEA, 0x07, 2,   1,   0,            // date, weekday, one event
        1,    0,    2,    0,    0,   0,   0,   0, 0, 0, // Event, Exit, not done, any day
        0x70, 0x43, 0x01, 0x00,                         // start 82800
        1,    0,    0,    0,    0,   0,   0,   0,       // name present, no params
        0,    0,    0,    0,    0,   0,   0,   0,       // flavour 0, no address
        5,    0,                                        // exit code
        5,    0,    'N',  'i',  'g', 'h', 't',          // the name
    };
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(CompiledSchedule, RoundTripKeepsEveryField) {
    SchedRecord poll;
    poll.Type = SchedTypeForce;
    poll.Action = SchedActionSend;
    poll.Code = 1;
    poll.DayOfWeek = 1;
    poll.DayOfMonth = 31;
    poll.Start = 9 * 3600 + 15 * 60;
    poll.Name = "";
    poll.Params = "c:/files/list.txt";
    poll.Flavour = Crash;
    poll.Address = FIDOAddress(2, 5020, 1, 7);
    poll.RC = 0;
    const ScheduleDate date{1, 4, 2027, 4};
    ScheduleDate d;
    std::vector<SchedRecord> events;
    ASSERT_EQ(decodeSchedule(encodeSchedule(date, {exitEvent(), poll}), d, events),
              CompiledFault::None);
    EXPECT_EQ(d, date);
    ASSERT_EQ(events.size(), 2u);
    const SchedRecord& r = events[1];
    EXPECT_EQ(r.Type, SchedTypeForce);
    EXPECT_EQ(r.Action, SchedActionSend);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.DayOfWeek, 1);
    EXPECT_EQ(r.DayOfMonth, 31);
    EXPECT_EQ(r.Start, poll.Start);
    EXPECT_EQ(r.Name, std::optional<std::string>(""));
    EXPECT_EQ(r.Params, poll.Params);
    EXPECT_EQ(r.Flavour, Crash);
    ASSERT_TRUE(r.Address);
    EXPECT_EQ(r.Address->text(), "2:5020/1.7");
    EXPECT_FALSE(events[0].Params);
    EXPECT_FALSE(events[0].Address);
    EXPECT_EQ(events[0].RC, 5);
}

TEST(CompiledSchedule, ShortOrDamagedFilesAreRefused) {
    const std::string good = encodeSchedule(ScheduleDate{22, 12, 2026, 2}, {exitEvent()});
    auto with = [&](std::size_t offset, char value) {
        std::string s = good;
        s[offset] = value;
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        CompiledFault fault;
    } const cases[] = {
        {"empty", "", CompiledFault::Short},
        {"header only", good.substr(0, 5), CompiledFault::Short},
        {"cut in the record", good.substr(0, 20), CompiledFault::Short},
        {"cut in the name", good.substr(0, good.size() - 1), CompiledFault::Short},
        {"count too high", with(5, 2), CompiledFault::Short},
        {"bytes after the end", good + "x", CompiledFault::Damaged},
        {"month 13", with(1, 13), CompiledFault::Damaged},
        {"day 0", with(0, 0), CompiledFault::Damaged},
        {"weekday 7", with(4, 7), CompiledFault::Damaged},
        {"type 0", with(7, 0), CompiledFault::Damaged},
        {"action 16", with(9, 16), CompiledFault::Damaged},
        {"done 2", with(11, 2), CompiledFault::Damaged},
        {"flavour 9", with(29, 9), CompiledFault::Damaged},
        {"garbage", std::string(300, '\xA5'), CompiledFault::Damaged},
    };
    for (const auto& c : cases) {
        ScheduleDate d{9, 9, 1999, 1};
        std::vector<SchedRecord> events(1);
        EXPECT_EQ(decodeSchedule(c.bytes, d, events), c.fault) << c.what;
        EXPECT_EQ(d.year, 1999) << c.what;
        EXPECT_EQ(events.size(), 1u) << c.what;
    }
}
