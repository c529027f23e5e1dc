// Time of day and date for the schedule: the wall clock the schedule reads (replaceable in
// tests), the date stored with the compiled schedule, and the time tokens of the source.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "config/action.h"
#include "platform/clock.h"

namespace kolok {

// The wall clock the schedule reads: the program's clock, of which it uses now(). Tests give
// their own to move through days and hours.
using WallClock = Clock;

// A local date as the compiled schedule stores it.
struct ScheduleDate {
    std::uint8_t day = 0;     // 1-31
    std::uint8_t month = 0;   // 1-12
    std::uint16_t year = 0;   // four digits
    std::uint8_t weekday = 0; // 0 Sunday ... 6 Saturday

    static ScheduleDate local(std::time_t t);
    bool operator==(const ScheduleDate&) const = default;
};

// Seconds after local midnight.
std::int32_t secondsOfDay(std::time_t t);

// Reads a time token ("[D-][W.]H[:M[:S]]") into the record's DayOfMonth, DayOfWeek and Start.
// Returns false for an empty token, a fourth time part, a separator without a number or any
// other character; the record is then unchanged. Numbers are not range-checked (25:00 is a
// time that never comes); each saturates at 32767.
bool parseScheduleTime(std::string_view token, SchedRecord& record);

// The time of an event as the action window shows it: "D-" when the day of month is set,
// "W." when the day of week is set, then "HH:MM" and ":SS" when the seconds are not 0.
std::string scheduleTimeText(const SchedRecord& record);

} // namespace kolok
