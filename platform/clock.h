// The program's clocks: the 64-bit monotonic millisecond clock (counted from the first use in the
// process) and the wall clock, behind one interface that waiting code takes, so that tests move
// time instead of waiting it out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace kolok {

// Milliseconds since the process started (never wraps, never goes back).
std::uint64_t monotonicMs();

// Sleeps the calling thread.
void sleepMs(std::uint64_t ms);

// The clocks as objects that wait or measure time read them. The default is the system's:
// monotonicMs, time(), sleepMs.
class Clock {
  public:
    virtual ~Clock() = default;
    // The monotonic millisecond clock (time-outs, durations); never 0.
    virtual std::uint64_t ms() const { return monotonicMs(); }
    // The wall clock: seconds since 1970.
    virtual std::time_t now() const { return std::time(nullptr); }
    // Lets ms milliseconds of this clock pass.
    virtual void sleep(std::uint64_t ms) const { sleepMs(ms); }
    // Waits on cv, whose lock is held, until done() or until ms milliseconds of this clock
    // have passed; returns done().
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::uint64_t ms, const std::function<bool()>& done) const {
        return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
};

// The system's clock, shared by everything that is not given another.
const Clock& systemClock();

// A clock for tests that stands still until it is moved: advance() moves it, and so does every
// sleep on it, at once. Safe to read and move from several threads.
class ManualClock : public Clock {
  public:
    explicit ManualClock(std::uint64_t startMs = 1000, std::time_t wallStart = 1700000000)
        : ms_(startMs), wallStart_(wallStart), msStart_(startMs) {}
    std::uint64_t ms() const override { return ms_.load(); }
    std::time_t now() const override {
        return wallStart_ + static_cast<std::time_t>((ms_.load() - msStart_) / 1000);
    }
    void sleep(std::uint64_t ms) const override { ms_ += ms; }
    // Looks at the clock every real millisecond: a waiter sees a move without being woken.
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t ms,
                 const std::function<bool()>& done) const override {
        const std::uint64_t until = ms_.load() + ms;
        ++waiters_;
        bool result = true;
        while (!done()) {
            if (ms_.load() >= until) {
                result = false;
                break;
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        --waiters_;
        return result;
    }
    void advance(std::uint64_t ms) { ms_ += ms; }
    // How many threads wait in waitFor now.
    int waiters() const { return waiters_.load(); }

  private:
    mutable std::atomic<std::uint64_t> ms_;
    mutable std::atomic<int> waiters_{0};
    std::time_t wallStart_;
    std::uint64_t msStart_;
};

// A clock for tests against peers that run in real time: the system's time plus every sleep
// on it, which passes at once. Time-outs elapse no sooner than they would in real time, while
// the pauses of the code under test cost nothing.
class SkippingClock : public Clock {
  public:
    std::uint64_t ms() const override { return monotonicMs() + skipped_.load(); }
    std::time_t now() const override {
        return std::time(nullptr) + static_cast<std::time_t>(skipped_.load() / 1000);
    }
    void sleep(std::uint64_t ms) const override { skipped_ += ms; }
    std::uint64_t skipped() const { return skipped_.load(); }

  private:
    mutable std::atomic<std::uint64_t> skipped_{0};
};

} // namespace kolok
