// Two walks over the outbound tree: the busy-flag processor removes ".bsy" flags older than
// BSYMaxAge (left behind by programs that stopped without removing them), on its own thread
// every BSYCheck seconds or once when the schedule asks; the try-counter reset deletes every
// ".try" file once, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "mailflow/outbound.h"
#include "platform/clock.h"

namespace kolok {

struct HousekeepingOptions {
    long bsyMaxAge = 3 * 3600;           // seconds (the setting in hours × 3600)
    int bsyCheck = 0;                    // seconds between passes; 0: no busy-flag thread
    int foreGroundDelta = 0;             // priority decrease of the background threads
    const Clock* timer = &systemClock(); // the busy-flag thread waits its interval on it
};

class Housekeeping {
  public:
    // setRts pauses the remote around each deletion (false before, true after); clock gives
    // the present time (std::time when empty).
    Housekeeping(const Outbound& outbound, HousekeepingOptions options, Log& log,
                 std::function<void(bool)> setRts = {}, std::function<std::time_t()> clock = {});
    ~Housekeeping() { stop(); }
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // One busy-flag pass; returns the number of flags deleted.
    int busyPass();
    // True while a pass runs (the status line's lamp).
    bool busyPassRunning() const { return busyPass_.load(); }
    // Starts the busy-flag thread when BSYCheck is not 0.
    void startBusyProcessor();
    // Starts the one-shot try-counter reset (nothing without OutBound or while one runs).
    void startTryReset();
    // The reset's walk itself; returns the number of files deleted.
    int tryReset();
    // Ends the threads (a running walk stops at its next entry) and joins them.
    void stop();
    // Holds the busy-flag thread between passes while an outside program runs.
    void setPaused(bool paused);
    // Waits (bounded) until a started try reset has finished; true when it has.
    bool waitTryReset(int ms);

  private:
    // Calls handle(path) for every entry with the extension in the outbound walk.
    void walk(const char* ext, const std::function<void(const std::string&)>& handle);
    bool removeFile(const std::string& path);
    void busyThread();
    void tryThread();
    bool stopped();

    const Outbound& outbound_;
    HousekeepingOptions options_;
    Log& log_;
    std::function<void(bool)> setRts_;
    std::function<std::time_t()> clock_;

    std::atomic<bool> busyPass_{false};
    std::atomic<bool> tryRunning_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool paused_ = false;
    std::mutex threads_; // guards starting and joining the threads
    std::thread busy_, reset_;
};

} // namespace kolok
