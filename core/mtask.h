// Task control: the yield used by every waiting loop, the clock those loops read, and the
// system's version text. With time slicing on a yield sleeps 50 ms; with it off the loops spin
// (exclusive mode).
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace kolok {

class MTask {
  public:
    explicit MTask(bool timeSlice, const Clock& clock = systemClock());

    // One turn of a waiting loop.
    void yield() const;
    // Below 250 ms a plain sleep; from 250 ms a timer waited out with yields.
    void delay(std::uint32_t ms) const;
    // "Linux <kernel release>", with ", монопольно!" when time slicing is off (CP866).
    const std::string& version() const { return version_; }
    bool timeSlice() const { return timeSlice_; }
    // The clock of the waits: yields and delays sleep on it.
    const Clock& clock() const { return *clock_; }

    static constexpr std::uint32_t kYieldMs = 50;

  private:
    bool timeSlice_;
    const Clock* clock_;
    std::string version_;
};

} // namespace kolok
