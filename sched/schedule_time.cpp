#include "sched/schedule_time.h"

#include <cstdio>

namespace kolok {

ScheduleDate ScheduleDate::local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    ScheduleDate d;
    d.day = static_cast<std::uint8_t>(tm.tm_mday);
    d.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    d.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    d.weekday = static_cast<std::uint8_t>(tm.tm_wday);
    return d;
}

std::int32_t secondsOfDay(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return (tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

bool parseScheduleTime(std::string_view token, SchedRecord& record) {
    constexpr std::int32_t kNumberLimit = 32767;
    if (token.empty()) return false;
    std::int16_t dayOfMonth = 0, dayOfWeek = 0;
    std::int32_t parts[3] = {0, 0, 0};
    int partCount = 0;
    std::int32_t number = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= token.size(); ++i) {
        const char c = i < token.size() ? token[i] : '\0';
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            if (number > kNumberLimit) number = kNumberLimit;
            digits = true;
            continue;
        }
        if (!digits) {
            if (c == '\0') break; // ended by a separator: "5." or "10:" (missing parts are 0)
            return false;
        }
        switch (c) {
        case '-':
            dayOfMonth = static_cast<std::int16_t>(number);
            break;
        case '.':
            dayOfWeek = static_cast<std::int16_t>(number);
            break;
        case ':':
        case '\0':
            if (partCount == 3) return false;
            parts[partCount++] = number;
            break;
        default:
            return false;
        }
        number = 0;
        digits = false;
    }
    record.DayOfMonth = dayOfMonth;
    record.DayOfWeek = dayOfWeek;
    record.Start = (parts[0] * 60 + parts[1]) * 60 + parts[2];
    return true;
}

std::string scheduleTimeText(const SchedRecord& r) {
    char buf[64];
    std::string s;
    if (r.DayOfMonth) s += std::to_string(r.DayOfMonth) + "-";
    if (r.DayOfWeek) s += std::to_string(r.DayOfWeek) + ".";
    const std::int32_t hours = r.Start / 3600, minutes = r.Start / 60 % 60, seconds = r.Start % 60;
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hours), static_cast<int>(minutes));
    s += buf;
    if (seconds) {
        std::snprintf(buf, sizeof buf, ":%02d", static_cast<int>(seconds));
        s += buf;
    }
    return s;
}

} // namespace kolok
