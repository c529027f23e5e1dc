#include "config/work_time.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/helpers.h"

namespace kolok {

namespace {

// Half hours of the nodelist time letters: "A" 00:00, "a" 00:30, "B" 01:00 ... "x" 23:30.
constexpr const char kTimeLetters[] = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXx";

int letterHalfHour(char c) {
    const char* p = c ? std::strchr(kTimeLetters, c) : nullptr;
    return p ? static_cast<int>(p - kTimeLetters) : -1;
}

// One side of a range: [D.]HH[:MM]. day is -1 when no day number was given.
bool parseSide(const std::string& s, int& day, int& halfHour) {
    day = -1;
    long numbers[3] = {-1, -1, -1}; // day, hour, minute
    int field = 1;                  // the hour unless a "." follows
    long value = -1;
    bool sawDot = false, sawColon = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            if (value > 1000) return false;
        } else if (c == '.') {
            if (sawDot || sawColon || value < 0) return false;
            sawDot = true;
            numbers[0] = value;
            value = -1;
        } else if (c == ':') {
            if (sawColon || value < 0) return false;
            sawColon = true;
            numbers[1] = value;
            value = -1;
            field = 2;
        } else {
            return false;
        }
    }
    if (value < 0) return false; // an empty hour or minute
    numbers[field] = value;
    if (numbers[1] < 0 || numbers[1] >= 24) return false;
    const long minute = numbers[2] < 0 ? 0 : numbers[2];
    if (minute >= 60) return false;
    if (sawDot) {
        if (numbers[0] >= 8) return false;
        day = static_cast<int>(numbers[0] % 7); // 7 and 0 are Sunday
    }
    halfHour = static_cast<int>(numbers[1] * 2 + (minute >= 30 ? 1 : 0));
    return true;
}

} // namespace

WorkTime::WorkTime(const char* text) {
    if (!text) return;
    text_ = text;
    parse(*text_);
}

void WorkTime::setRange(int day, int from, int to) {
    auto set = [&](int h) {
        slots_[day * kBytesPerDay + h / 8] |= static_cast<std::uint8_t>(1u << (h % 8));
    };
    if (from < to) {
        for (int h = from; h < to; ++h)
            set(h);
    } else {
        // Across midnight, or a range inside one half hour: the rest of the day and its start,
        // both on this day.
        for (int h = from; h < kHalfHours; ++h)
            set(h);
        for (int h = 0; h < to; ++h)
            set(h);
    }
}

bool WorkTime::parseTimeFlag(const std::string& item) {
    const char kind = item[0];
    const int from = letterHalfHour(item[1]);
    const int to = letterHalfHour(item[2]);
    utc_ = true;
    if (from < 0 || to < 0) return false;
    if (kind == 'T') {
        for (int d = 0; d < kDays; ++d)
            setRange(d, from, to);
    } else {
        for (int d : {6, 0}) { // Saturday and Sunday keep only this item's slots
            for (int b = 0; b < kBytesPerDay; ++b)
                slots_[d * kBytesPerDay + b] = 0;
            setRange(d, from, to);
        }
    }
    return true;
}

bool WorkTime::parseItem(const std::string& item) {
    if (item.size() == 3 && (item[0] == 'T' || item[0] == 'W')) return parseTimeFlag(item);
    if (item.size() == 4 && item[0] == 'U' && (item[1] == 'T' || item[1] == 'W'))
        return parseTimeFlag(item.substr(1));
    if (item.size() == 2 && std::toupper(static_cast<unsigned char>(item[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(item[1])) == 'M') {
        slots_.fill(0xFF);
        return true;
    }
    const auto dash = item.find('-');
    if (dash == std::string::npos) return false;
    int startDay, from, endDay, to;
    if (!parseSide(item.substr(0, dash), startDay, from) ||
        !parseSide(item.substr(dash + 1), endDay, to))
        return false;
    if (startDay < 0 && endDay < 0) {
        for (int d = 0; d < kDays; ++d)
            setRange(d, from, to);
        return true;
    }
    // A day given on one side only stands for both.
    if (startDay < 0) startDay = endDay;
    if (endDay < 0) endDay = startDay;
    // Days run Monday .. Sunday, passing from Sunday to Monday.
    auto ordinal = [](int d) { return d == 0 ? 7 : d; }; // 1 Monday .. 7 Sunday
    int d = ordinal(startDay);
    const int last = ordinal(endDay);
    for (;;) {
        setRange(d % 7, from, to);
        if (d == last) break;
        d = d == 7 ? 1 : d + 1;
    }
    return true;
}

void WorkTime::parse(const std::string& text) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string item =
            text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (!parseItem(item)) valid_ = false;
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
}

bool WorkTime::inside(std::time_t t) const {
    if (t == 0) t = std::time(nullptr);
    std::tm tm{};
    if (utc_)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    const int half = tm.tm_hour * 2 + (tm.tm_min >= 30 ? 1 : 0);
    return slot(tm.tm_wday, half);
}

std::uint32_t WorkTime::hashValue() const {
    std::uint32_t sum = 0;
    for (int i = 0; i < kSlotBytes; i += 2)
        sum += static_cast<std::uint32_t>(slots_[i] | (slots_[i + 1] << 8));
    return sum;
}

void WorkTime::printOn(std::ostream& out) const {
    out << "{{" << (valid_ ? "Valid" : "NotValid") << "}{" << (utc_ ? "GMT" : "Local") << "}{Str:";
    if (text_)
        STRITEM(out, *text_);
    else
        STRITEM(out, static_cast<const char*>(nullptr));
    out << "}";
    for (int d = 0; d < kDays; ++d) {
        out << "{" << d << ":";
        for (int b = 0; b < kBytesPerDay; ++b) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", slots_[d * kBytesPerDay + b]);
            out << hex;
        }
        out << "}";
    }
    out << "}\n";
}

} // namespace kolok
