// Work-time windows: a week of half-hour slots (7 days x 48), local or UTC, built from a short
// text such as "08:00-18:00", "1.09:00-5.17:30", "CM" or the nodelist flags "TAB" / "WCD".
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "core/object.h"

namespace kolok {

class WorkTime : public Object {
  public:
    static constexpr int kDays = 7;        // 0 Sunday .. 6 Saturday
    static constexpr int kHalfHours = 48;  // per day
    static constexpr int kBytesPerDay = 6; // 48 bits
    static constexpr int kSlotBytes = kDays * kBytesPerDay;

    // Empty, valid, local window.
    WorkTime() = default;
    // Parsed from a text (none: empty, valid, local).
    explicit WorkTime(const char* text);
    explicit WorkTime(const std::string& text) : WorkTime(text.c_str()) {}
    WorkTime(const WorkTime&) = default;
    WorkTime& operator=(const WorkTime&) = default;

    // Whether the moment lies inside the window; t == 0 means now. The moment is broken down in
    // UTC or local time as the window says. The valid mark is not consulted.
    bool inside(std::time_t t = 0) const;

    bool isValid() const { return valid_; }
    bool isUTC() const { return utc_; }
    const std::optional<std::string>& text() const { return text_; }
    bool slot(int day, int halfHour) const {
        return (slots_[day * kBytesPerDay + halfHour / 8] >> (halfHour % 8)) & 1;
    }
    const std::array<std::uint8_t, kSlotBytes>& slots() const { return slots_; }

    std::uint32_t hashValue() const; // the slots as 21 little-endian 16-bit words, summed
    bool isEqual(const WorkTime& o) const { return slots_ == o.slots_; }

    int isA() const override { return 258; }
    const char* nameOf() const override { return "WorkTime"; }
    // "{{Valid}{Local}{Str:...}{0:hex...}...{6:...}}" and a line end.
    void printOn(std::ostream& out) const override;

  private:
    void parse(const std::string& text);
    bool parseItem(const std::string& item);
    bool parseTimeFlag(const std::string& item);
    void setRange(int day, int from, int to);

    std::array<std::uint8_t, kSlotBytes> slots_{};
    std::optional<std::string> text_;
    bool valid_ = true;
    bool utc_ = false;
};

} // namespace kolok
