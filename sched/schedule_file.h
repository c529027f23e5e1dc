// The compiled schedule file: a date header and the event records, little-endian, packed.
//
//   0 day of month, 1 month 1-12, 2 year (16 bits), 4 weekday 0-6, 5 event count (16 bits),
//   7 the events: a 32-byte record (type, action, done, day of week, day of month: 16 bits
//   each; start: 32 bits; name, params markers: 32 bits; flavour: 32 bits; address marker:
//   32 bits; exit code: 16 bits), then the name and the params each as a 16-bit length and
//   that many bytes when its marker is non-zero, then zone, net, node and point (16 bits
//   each) when the address marker is non-zero.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/action.h"
#include "sched/schedule_time.h"

namespace kolok {

inline constexpr std::size_t kCompiledHeaderSize = 7;
inline constexpr std::size_t kStoredRecordSize = 32;
// A compiled file larger than this is not read (the format holds at most 65535 events).
inline constexpr std::size_t kCompiledFileLimit = 16u << 20;

std::string encodeSchedule(const ScheduleDate& date, const std::vector<SchedRecord>& events);

enum class CompiledFault {
    None,
    Short,   // the file ends inside the header or an event
    Damaged, // values no compiled schedule holds, or bytes after the last event
};

// Reads a compiled schedule. Only a whole, sound file fills date and events.
CompiledFault decodeSchedule(std::string_view bytes, ScheduleDate& date,
                             std::vector<SchedRecord>& events);

} // namespace kolok
