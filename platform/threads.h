// Threads and scheduling priority. Threads are std::thread; priorities are nice values of the
// process and of each thread (Linux nice applies per thread).
#pragma once

namespace kolok {

// The kernel's id of the calling thread.
int currentThreadId();

// Makes the calling thread `delta` nice levels lower in priority than it is (delta <= 0 does
// nothing); 0 or an errno value.
int lowerThreadPriority(int delta);

// Priority class of the process: 1 idle time, 2 regular, 3 time critical, 4 foreground server;
// `delta` raises the priority within the class. Moves the calling thread's nice value (and so
// that of the threads it starts later) by niceForPriority from the value it had; 0 or an errno
// value (raising needs privileges; callers log a failure once and go on).
int setProcessPriority(int priorityClass, int delta);

// The nice step a class and delta map to (clamped to -20..19): regular 0, idle 19,
// time critical -15, foreground server -5, each less the delta.
int niceForPriority(int priorityClass, int delta);

} // namespace kolok
