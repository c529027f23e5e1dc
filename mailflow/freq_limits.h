// The file request limits base: one 40-byte little-endian record per requesting address with
// the seconds and bytes sent to it this day, week and month, and the state of one session
// (the current record, its copy as loaded, the session's own counters).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/address.h"
#include "core/log.h"

namespace kolok {

struct LimitRecord {
    std::uint16_t zone = 0, net = 0, node = 0, point = 0;
    std::uint16_t month = 0; // 1..12
    std::uint16_t week = 0;  // weeks since the first Monday of 1970
    std::uint32_t day = 0;   // (year - 1900) * 65536 + month * 256 + day of month
    std::uint32_t daySeconds = 0, dayBytes = 0;
    std::uint32_t weekSeconds = 0, weekBytes = 0;
    std::uint32_t monthSeconds = 0, monthBytes = 0;

    static constexpr std::size_t kSize = 40;
    std::array<unsigned char, kSize> encode() const;
    static LimitRecord decode(const unsigned char* bytes);
    bool sameAddress(const FIDOAddress& a) const {
        return zone == a.zone && net == a.net && node == a.node && point == a.point;
    }
    // Clears the counters of every period that is not the present one and stores it.
    void rollOver(std::time_t now);
    // Adds to the day, week and month counters; each stops at its largest value.
    void add(std::uint64_t seconds, std::uint64_t bytes);
};

// Saturating 32-bit addition: a counter that would pass 2^32 - 1 stays there.
std::uint32_t saturatingAdd(std::uint32_t counter, std::uint64_t amount);

// The present periods of a record (local time).
std::uint16_t limitMonth(std::time_t t);
std::uint16_t limitWeek(std::time_t t);
std::uint32_t limitDay(std::time_t t);

class FreqLimits {
  public:
    // clock: present time; std::time when empty.
    FreqLimits(Log& log, std::string baseFile, std::function<std::time_t()> clock = {});

    // Clears the record and the session state.
    void reset();
    // Finds or makes the record of the address (the base is locked while it is read).
    void load(const FIDOAddress& address);
    // The record as loaded, the session counters 0, the changed mark cleared.
    void restore();
    // Adds to the session and to the day, week and month counters; marks the record changed
    // unless both are 0.
    void add(std::uint64_t seconds, std::uint64_t bytes);
    // Writes the record back when changed: under an exclusive lock, the session's counters
    // are added to the record as it is on disk then (another line may have added its own).
    void save();

    const LimitRecord& record() const { return record_; }
    std::uint64_t sessionSeconds() const { return sessionSeconds_; }
    std::uint64_t sessionBytes() const { return sessionBytes_; }
    bool changed() const { return changed_; }
    // Byte offset of the record in the base; -1 for a record not yet stored.
    long position() const { return position_; }

  private:
    std::time_t now() const { return clock_ ? clock_() : std::time(nullptr); }
    void cannotOpen(int err);

    Log& log_;
    std::string baseFile_;
    std::function<std::time_t()> clock_;

    LimitRecord record_, loaded_;
    long position_ = -1;
    std::uint64_t sessionSeconds_ = 0, sessionBytes_ = 0;
    bool changed_ = false;
    bool disabled_ = false; // the base could not be opened: nothing is stored this session
};

} // namespace kolok
