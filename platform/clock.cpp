#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace kolok {

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

std::uint64_t monotonicMs() {
    // Offset by one so that a deadline computed at start-up is never 0 ("not running").
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - kStart)
                                          .count()) +
           1;
}

void sleepMs(std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const Clock& systemClock() {
    static const Clock clock;
    return clock;
}

} // namespace kolok
