#include "core/mtask.h"

#include <sys/utsname.h>

#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"

namespace kolok {

MTask::MTask(bool timeSlice) : timeSlice_(timeSlice) {
    utsname u{};
    version_ = "Linux";
    if (uname(&u) == 0) version_ += std::string(" ") + u.release;
    if (!timeSlice_) version_ += ", монопольно!"_cp;
}

void MTask::yield() const {
    if (timeSlice_) sleepMs(kYieldMs);
}

void MTask::delay(std::uint32_t ms) const {
    if (ms < 250) {
        sleepMs(ms);
        return;
    }
    Timer t;
    t.startTimer(ms);
    t.waitTimer(*this);
}

} // namespace kolok
