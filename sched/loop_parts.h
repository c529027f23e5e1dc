// What the main loop works with besides the queue and the schedule: the time source, the line
// and the session driver, each behind a small interface so that tests drive the loop through
// days and calls without a modem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/mtask.h"
#include "line/modem_results.h"
#include "platform/clock.h"
#include "sched/schedule_time.h"

namespace kolok {

class Modem;
class QueueEntry;

// The program's clock (the wall clock of the schedule, the millisecond clock of the loop's
// timers) and the idle turn of the pause. Tests move all three forward without sleeping.
class LoopClock : public Clock {
  public:
    virtual void idle() {}
};

// The task's clock: the idle turn yields through the task control object.
class TaskLoopClock : public LoopClock {
  public:
    explicit TaskLoopClock(const MTask& task) : task_(task) {}
    std::uint64_t ms() const override { return task_.clock().ms(); }
    std::time_t now() const override { return task_.clock().now(); }
    void idle() override { task_.yield(); }

  private:
    const MTask& task_;
};

// A deadline on the loop's clock.
class LoopTimer {
  public:
    explicit LoopTimer(const LoopClock& clock) : clock_(clock) {}
    void start(std::uint64_t ms) { deadline_ = clock_.ms() + ms; }
    void expire() { deadline_ = 0; }
    bool timedOut() const { return clock_.ms() >= deadline_; }
    // Whole seconds left, rounded up.
    unsigned secondsLeft() const {
        const std::uint64_t now = clock_.ms();
        const std::uint64_t rest = deadline_ > now ? deadline_ - now : 0;
        return static_cast<unsigned>(rest / 1000 + (rest % 1000 ? 1 : 0));
    }

  private:
    const LoopClock& clock_;
    std::uint64_t deadline_ = 0;
};

// The line as the loop uses it between sessions.
class LoopLine {
  public:
    virtual ~LoopLine() = default;
    virtual bool carrier() = 0;
    virtual bool hasByte() = 0;
    virtual std::string readResponse(std::uint32_t timeoutMs) = 0; // as collected
    virtual void connectByDcd() = 0;
    [[nodiscard]] virtual ModemReply checkModem() = 0; // Ok: the initialisation was answered
    virtual ModemReply resetModem() = 0;               // best effort, as the line's
    [[nodiscard]] virtual CommandResult sendCommand(bool echo, std::string_view text) = 0;
};

// The line object under the loop.
class ModemLoopLine : public LoopLine {
  public:
    explicit ModemLoopLine(Modem& modem) : modem_(modem) {}
    bool carrier() override;
    bool hasByte() override;
    std::string readResponse(std::uint32_t timeoutMs) override;
    void connectByDcd() override;
    ModemReply checkModem() override;
    ModemReply resetModem() override;
    CommandResult sendCommand(bool echo, std::string_view text) override;

  private:
    Modem& modem_;
};

// The last call or answer, for the action window.
struct LastCall {
    bool answered = false;
    std::string text;
};

// What one answer or call came to, as the loop sees it.
// clang-format off
enum class [[nodiscard]] SessionOutcome {
    Ran, // a session ran: the outbound is rescanned if ScanAfter says so
    NoConnection,
    NotNow, // outside the answer or call time, or the system is busy elsewhere
    ConnectionLost,
    ModemFailed, // the loop stops
};
// clang-format on

// The session driver as the loop calls it.
class SessionRunner {
  public:
    virtual ~SessionRunner() = default;
    virtual SessionOutcome answer(IncomingCall call) = 0;
    virtual SessionOutcome call(QueueEntry& entry) = 0;
    virtual std::optional<LastCall> lastCall() const { return std::nullopt; }
};

} // namespace kolok
