#include "core/mtask.h"

#include <sys/utsname.h>

#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"

namespace kolok {

MTask::MTask(bool timeSlice, const Clock& clock) : timeSlice_(timeSlice), clock_(&clock) {
    utsname u{};
    version_ = "Linux";
    if (uname(&u) == 0) version_ += std::string(" ") + u.release;
    if (!timeSlice_) version_ += ", монопольно!"_cp;
}

void MTask::yield() const {
    if (timeSlice_) clock_->sleep(kYieldMs);
}

void MTask::delay(std::uint32_t ms) const {
    if (ms < 250) {
        clock_->sleep(ms);
        return;
    }
    Timer t(*clock_);
    t.startTimer(ms);
    t.waitTimer(*this);
}

} // namespace kolok
