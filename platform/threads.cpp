#include "platform/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kolok {

int currentThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

namespace {

int clampNice(int n) {
    return n < -20 ? -20 : n > 19 ? 19 : n;
}

int setNice(int who, int value) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(who), value) == 0 ? 0 : errno;
}

} // namespace

int lowerThreadPriority(int delta) {
    if (delta <= 0) return 0;
    int tid = currentThreadId();
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (now == -1 && errno != 0) return errno;
    return setNice(tid, clampNice(now + delta));
}

int niceForPriority(int priorityClass, int delta) {
    int base = 0;
    switch (priorityClass) {
    case 1:
        base = 19;
        break; // idle time
    case 3:
        base = -15;
        break; // time critical
    case 4:
        base = -5;
        break; // foreground server
    default:
        base = 0;
        break; // regular
    }
    return clampNice(base - delta);
}

int setProcessPriority(int priorityClass, int delta) {
    // Relative to the nice value the program was started with, so that an operator's "nice"
    // stays in force. Nice applies per thread on Linux: set on the main thread before the others
    // start, it is the base every later thread inherits.
    const int tid = currentThreadId();
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (now == -1 && errno != 0) return errno;
    const int wanted = clampNice(now + niceForPriority(priorityClass, delta));
    return wanted == now ? 0 : setNice(tid, wanted);
}

} // namespace kolok
