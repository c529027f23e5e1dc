// The schedule: the events of the schedule source, compiled into a file that also keeps, across
// restarts, which events already ran today; and the pass over the events that runs the due ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/action.h"
#include "core/log.h"
#include "sched/schedule_time.h"

namespace kolok {

class CfgFileList;
class Settings;

// The settings the schedule uses (Schedule, Compiled, Trashhold, Flags, the main address) and
// the configuration change watch.
struct ScheduleOptions {
    std::string schedule = "Kolok!.Sch"; // the source
    std::string compiled = "Kolok!.Scc";
    std::int32_t trashhold = 3600;          // seconds an Event may start late
    std::optional<std::string> flags;       // directory of flag files named without a path
    std::optional<FIDOAddress> mainAddress; // completes omitted parts of addresses
    CfgFileList* watch = nullptr;           // the source and its includes are registered here
};

// The options as the settings give them.
ScheduleOptions scheduleOptions(const Settings& settings, CfgFileList* watch);

class Schedule {
  public:
    // Runs one event's action (doEventKey with the queue's position and persist set);
    // returns 0 or an exit code.
    using Runner = std::function<int(SchedRecord&)>;

    Schedule(Log& log, const WallClock& clock, ScheduleOptions options);

    // At start-up: compiles the source when it is newer than the compiled file (or that is
    // missing), else loads the compiled file. 1 when compiling failed (start-up ends with 1).
    int prepareSchedule();
    // Reads the source; any error leaves the events in memory and the compiled file as they
    // were. Writes the compiled file when the source has events. 0 or 1.
    int compileSchedule();
    // Reads the compiled file. A missing file gives no events; a short or damaged one is
    // deleted and gives no events (result 0); 1 when it cannot be opened.
    int loadSchedule();
    // Writes the compiled file anew. 0 or 1.
    int saveSchedule();

    // One pass over the events: on a new date all done marks are cleared (and saved) and the
    // scan starts at the first event; then, from the event index, every considered event that
    // is due runs (Force at any later time that day, Event within Trashhold seconds), in file
    // order; the scan stops at the first event still ahead. Returns the first non-zero result.
    int runDueEvents(const Runner& run);

    // The event the next scan starts at (the "next event" of the action window), or none.
    const SchedRecord* nextEvent() const;

    const std::vector<SchedRecord>& events() const { return events_; }
    std::vector<SchedRecord>& events() { return events_; }
    const ScheduleDate& date() const { return date_; }
    std::size_t eventIndex() const { return eventIndex_; }
    // True when the last load found the compiled file damaged and deleted it.
    bool compiledDamaged() const { return damaged_; }

  private:
    int parseSource(std::vector<SchedRecord>& events);
    void removeCompiled();

    Log& log_;
    const WallClock& clock_;
    ScheduleOptions options_;
    std::vector<SchedRecord> events_;
    ScheduleDate date_;
    std::size_t eventIndex_ = 0;
    bool damaged_ = false;
};

} // namespace kolok
