// Task control: the yield used by every waiting loop and the system's version text.
// With time slicing on a yield sleeps 50 ms; with it off the loops spin (exclusive mode).
#pragma once

#include <cstdint>
#include <string>

namespace kolok {

class MTask {
  public:
    explicit MTask(bool timeSlice);

    // One turn of a waiting loop.
    void yield() const;
    // Below 250 ms a plain sleep; from 250 ms a timer waited out with yields.
    void delay(std::uint32_t ms) const;
    // "Linux <kernel release>", with ", монопольно!" when time slicing is off (CP866).
    const std::string& version() const { return version_; }
    bool timeSlice() const { return timeSlice_; }

    static constexpr std::uint32_t kYieldMs = 50;

  private:
    bool timeSlice_;
    std::string version_;
};

} // namespace kolok
