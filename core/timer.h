// Timer: a deadline on the millisecond clock (the system's unless another is given); 0 means not
// running.
#pragma once

#include <cstdint>

#include "core/mtask.h"
#include "platform/clock.h"

namespace kolok {

class Timer {
  public:
    Timer() = default;
    explicit Timer(const Clock& clock) : clock_(&clock) {}

    void startTimer(std::uint64_t ms) { deadline_ = ms ? clock_->ms() + ms : 0; }
    void endTimer() { deadline_ = 0; }
    bool running() const { return deadline_ != 0; }
    bool isTimeOut() const { return clock_->ms() > deadline_; }
    // Milliseconds left; 0 once expired.
    std::uint64_t rest() const {
        std::uint64_t now = clock_->ms();
        return deadline_ > now ? deadline_ - now : 0;
    }
    // Whole seconds left, rounded up.
    std::uint16_t secsLeft() const {
        std::uint64_t r = rest();
        return static_cast<std::uint16_t>(r / 1000 + (r % 1000 ? 1 : 0));
    }
    // Yields until the timer expires; returns at once when it is not running.
    void waitTimer(const MTask& task) const {
        if (!running()) return;
        while (!isTimeOut())
            task.yield();
    }
    std::uint64_t deadline() const { return deadline_; }
    const Clock& clock() const { return *clock_; }

  private:
    const Clock* clock_ = &systemClock();
    std::uint64_t deadline_ = 0;
};

inline std::uint64_t minTimer(const Timer& a, const Timer& b) {
    return a.rest() < b.rest() ? a.rest() : b.rest();
}

// Sleeps s seconds through a timer on the task's clock and yields.
inline void sleepSeconds(const MTask& task, int s) {
    Timer t(task.clock());
    t.startTimer(static_cast<std::uint64_t>(s > 0 ? s : 0) * 1000);
    t.waitTimer(task);
}

} // namespace kolok
