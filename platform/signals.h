// Signals: interrupt (SIGINT), break (SIGQUIT, the terminal's Ctrl-\), termination (SIGTERM)
// and hang-up (SIGHUP: the terminal closed, or a service manager's stop) are taken by a watcher
// thread, so their actions may do ordinary work (log, stop threads);
// abort (SIGABRT) and exhausted memory end the process at once with a fixed text.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace kolok {

class SignalWatch {
  public:
    struct Actions {
        std::function<void()> interrupt; // SIGINT or SIGQUIT arrived
        // SIGTERM (false) or SIGHUP (true) arrived; the watcher takes no other signal until
        // it returns.
        std::function<void(bool hangUp)> terminate;
    };
    // Blocks the four signals in the calling thread (and so in every thread it starts
    // afterwards) and starts the watcher. Create it in the main thread before other threads.
    explicit SignalWatch(Actions actions);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    void watch();
    Actions actions_;
    std::thread thread_;
    UniqueFd wakeRead_, wakeWrite_; // a pipe that ends the watcher
};

// For a child process between fork and exec (async-signal-safe): unblocks the signals the watcher
// takes and restores their default actions, so that an outside program can be interrupted and
// terminated as usual. The signal mask and ignored signals would otherwise pass through exec.
void resetSignalsInChild();

// On SIGABRT: writes text (already in the terminal's charset) to standard error and ends the
// process with exitCode.
void installAbortStop(const std::string& text, int exitCode);

// Ends the process now with exitCode, writing text to standard error first.
[[noreturn]] void quickExit(const std::string& text, int exitCode);

} // namespace kolok
