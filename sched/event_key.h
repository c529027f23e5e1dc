// Running an action record: the schedule's events, flag files and key bindings (doEventKey).
#pragma once

#include <functional>
#include <optional>

#include "config/action.h"
#include "core/address.h"
#include "core/log.h"

namespace kolok {

class Housekeeping;
class Outbound;
class Schedule;

// The outbound rescan of the main loop: rescanning now also restarts its timer, so that actions
// which add work to the outbound and the loop's own timer share one schedule.
class Rescanner {
  public:
    virtual ~Rescanner() = default;
    virtual void rescanNow() = 0;
};

// What the actions reach besides the log. Pointers may be null: the action then does only its
// log line (a test, or a part of the program that is not there).
struct EventKeyTargets {
    const Outbound* outbound = nullptr;   // Poll, Drop, Send, Get
    Rescanner* rescanner = nullptr;       // after Poll, Drop, Send, Get; ReScan
    Schedule* schedule = nullptr;         // saved before a persistent Exit
    Housekeeping* housekeeping = nullptr; // Reset, CheckBSY
    std::function<void()> resetModem;     // HangUp
    // Exec, ExecClose and Run: the record, and the node address for the program's command line.
    // Returns 0 or an exit code (a port that cannot be reopened). Without it they do nothing.
    std::function<int(const SchedRecord&, const FIDOAddress*)> runExternal;
    // Split: one splitter cycle. Without it only the line is logged.
    std::function<void()> split;
    // The address of the queue's entry at a position (Exec with persist), or null.
    std::function<const FIDOAddress*(int)> queueAddress;
    const FIDOAddress* mainAddress = nullptr;
};

class EventKeys {
  public:
    EventKeys(Log& log, EventKeyTargets targets) : log_(log), targets_(std::move(targets)) {}

    // Runs the record's action. queuePosition is the queue's current index for schedule events
    // (persist set) and -1 for flags and keys. Returns 0, or the exit code of Exit (or of a port
    // that failed to reopen after ExecClose).
    int doEventKey(int queuePosition, bool persist, const SchedRecord& record);

  private:
    void rescan();

    Log& log_;
    EventKeyTargets targets_;
};

} // namespace kolok
