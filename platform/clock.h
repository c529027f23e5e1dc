// The program's millisecond clock: 64-bit, monotonic, counted from the first use in the process.
#pragma once

#include <cstdint>

namespace kolok {

// Milliseconds since the process started (never wraps, never goes back).
std::uint64_t monotonicMs();

// Sleeps the calling thread.
void sleepMs(std::uint64_t ms);

} // namespace kolok
