// The bundle splitter: takes echomail bundles larger than EchoSplit Size out of the file lists
// of the outbound and moves them into the file box of the same address and flavour, where they
// are sent under their own names. It works on one address at a time under its busy flag, on a
// thread of its own that a manager thread triggers every Circle seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/address.h"
#include "core/log.h"
#include "mailflow/outbound.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "ui/splitter_view.h"

namespace kolok {

struct SplitterOptions {
    std::uint32_t sizeKb = 0; // a bundle moves above sizeKb * 1024 bytes; 0: no splitter
    std::uint32_t circle = 0; // seconds between cycles (below 2: 1 second)
    bool deleteOn = false;    // EchoSplit Delete
    int foreGroundDelta = 0;
    const Clock* timer = &systemClock(); // the manager waits its interval on it
    // The present weekday, 0 Sunday .. 6 Saturday (local time when empty).
    std::function<int()> weekday;
    SplitterView* view = &headlessSplitterView(); // the status line's lamp
};

// Result of advancing a bundle extension.
// clang-format off
enum class [[nodiscard]] NextExtension { Advanced, DayNotFound };
// clang-format on
// Empty: the day prefix of `weekday` and "0"; third character 9 -> A, Z -> the next day's
// prefix and "0"; any other third character: its code plus one.
NextExtension nextBundleExtension(std::string& ext, int weekday);

// Counters of one cycle.
struct SplitCounts {
    int seen = 0;
    int moved = 0;
    std::uint64_t bytes = 0;
};

class Splitter {
  public:
    // setRts pauses the remote around the file operations (false before, true after).
    Splitter(const Outbound& outbound, SplitterOptions options, Log& log,
             std::function<void(bool)> setRts = {});
    ~Splitter() { stop(); }
    Splitter(const Splitter&) = delete;
    Splitter& operator=(const Splitter&) = delete;

    bool enabled() const { return options_.sizeKb != 0; }
    // Starts the splitter thread (and through it the manager) when Size is not 0.
    void start();
    // True while a cycle runs (the status line's lamp).
    bool busy() const;
    // Asks for a cycle; dropped while one runs.
    void trigger();
    // Lets a running cycle finish (logged when one runs), then ends and joins the threads.
    void stop();
    // Holds the threads between cycles while an outside program runs on the terminal.
    void setPaused(bool paused);

    // One cycle over every file list, on the calling thread.
    SplitCounts cycle();
    // True once the splitter has ended on a failure (no further cycles run).
    bool failed() const { return failed_.load(); }

  private:
    enum class Outcome { Done, Abort };
    Outcome zoneDirectory(std::uint16_t zone, const std::string& dir, SplitCounts& counts);
    Outcome splitList(FIDOAddress a, const std::string& dir, const std::string& listName,
                      SplitCounts& counts);
    // True when the bundle left the list; Abort through `abort` on the day-table failure.
    bool moveBundle(std::time_t mtime, char flavour, char prefix, const std::string& boxDir,
                    const std::string& file, bool& abort);
    // A free name in the box; empty when none (abort set on the day-table failure).
    std::string uniqueBoxName(const std::string& file, const std::string& boxDir, bool& abort);
    void rts(bool on) const {
        if (setRts_) setRts_(on);
    }
    int weekday() const;
    void splitterThread();
    void managerThread();
    bool stopping();

    const Outbound& outbound_;
    SplitterOptions options_;
    Log& log_;
    std::function<void(bool)> setRts_;

    EventSemaphore idle_, trigger_;
    std::atomic<bool> started_{false}; // the idle semaphore exists (not "none")
    std::atomic<bool> failed_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool paused_ = false;
    std::mutex threads_;
    std::thread splitter_, manager_;
};

} // namespace kolok
