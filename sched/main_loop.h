// The main loop: one pass after another it tests the flag files, checks the modem after a
// session, runs the due schedule events, rescans the outbound when due, then pauses while it
// watches the keys, RING and the carrier; a ring or a carrier starts an incoming session, the
// end of a pause a call to the next queue entry (crash mail first). Its result is the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/action.h"
#include "core/log.h"
#include "sched/event_key.h"
#include "sched/loop_parts.h"
#include "ui/main_loop_view.h"
#include "ui/pair.h"

namespace kolok {

class CfgFileList;
class Queue;
class Schedule;
class Settings;

struct MainLoopOptions {
    std::uint32_t EmptyExit = 0;                  // exit code when the queue is empty; 0 never
    std::uint32_t ReScan = 600;                   // seconds between outbound rescans
    std::uint32_t CircleMax = 60, CircleMin = 30; // seconds of a pause
    bool ScanBefore = true, ScanAfter = true;
    bool Alarm = false;             // the short beep of an unknown key
    std::vector<SchedRecord> flags; // Flag lines of the Process section, in order
    std::vector<SchedRecord> keys;  // the KEYS section, in order
    // How often the configuration files are tested for change. Start-up keeps the standard
    // interval; only a test shortens it.
    std::uint64_t watchMs = kWatchMs;
    static constexpr std::uint64_t kWatchMs = 300000;
    // Asked before every pass and during the pause: true ends the loop with stopExit (a
    // termination signal arrived; a session in progress has ended as on a carrier loss).
    std::function<bool()> stop;
    int stopExit = 2;
};

MainLoopOptions mainLoopOptions(const Settings& settings);

// The outbound rescan with its timer; due at once at the start.
class RescanTimer : public Rescanner {
  public:
    RescanTimer(Queue& queue, const LoopClock& clock, std::uint32_t seconds)
        : queue_(queue), timer_(clock), seconds_(seconds) {}
    void rescanNow() override;
    void makeDue() { timer_.expire(); }
    bool due() const { return timer_.timedOut(); }
    bool scanned() const { return scanned_; }

  private:
    Queue& queue_;
    LoopTimer timer_;
    std::uint32_t seconds_;
    bool scanned_ = false;
};

// The operator's functions of the built-in keys that are not the screen's.
struct MainLoopHooks {
    std::function<void()> dump;       // alt-d
    std::function<void()> heapReport; // alt-c
};

// The seed of the pause generator, from the clock and the process: two mailers started in the
// same moment (two lines of one machine, or two systems that call each other) must not draw
// the same pauses, or they dial each other at the same time and find each other busy, call
// after call.
std::uint32_t pauseSeed(std::uint64_t ms, std::int64_t now, std::uint32_t pid);

class MainLoop {
  public:
    MainLoop(MainLoopOptions options, Log& log, Queue& queue, RescanTimer& rescan,
             EventKeys& actions, Schedule* schedule, LoopLine& line, SessionRunner& session,
             CfgFileList* watch, LoopClock& clock, MainLoopView& view = headlessMainLoopView(),
             MainLoopHooks hooks = {});
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs passes until one of them ends the loop; returns the exit code.
    int mainLoop();

    // The random source of the pauses and the April-first line (seeded with pauseSeed).
    void seed(std::uint32_t s) { rng_.seed(s); }
    // The built-in key table (doKeyDo pairs), for the diagnostic dump.
    const std::vector<Pair>& keyTable() const { return keyTable_; }

  private:
    int pass(); // -1 to go on, else the exit code
    int runFlags();
    void showLastCall();
    void showNextEvent();
    void aprilJoke();
    int pause();       // -1 to go on, else the exit code
    int key(int code); // -1 to go on, else the exit code
    bool builtInKey(int code);
    void buildKeyTable();
    void watchLine();
    int afterPause(); // -1 to go on, else the exit code
    unsigned circleMs();
    void startPause(bool circle);
    void beep();

    MainLoopOptions options_;
    Log& log_;
    Queue& queue_;
    RescanTimer& rescan_;
    EventKeys& actions_;
    Schedule* schedule_;
    LoopLine& line_;
    SessionRunner& session_;
    CfgFileList* watch_;
    LoopClock& clock_;
    MainLoopView& view_;
    MainLoopHooks hooks_;
    std::mt19937 rng_;
    // The built-in keys (doKeyDo pairs), tried before the KEYS records.
    std::vector<Pair> keyTable_;

    std::optional<IncomingCall> answerRequest_; // none: no call to take
    bool exitRequest_ = false;
    bool quickPause_ = false;
    bool modemCheck_ = false;
    int cursorMove_ = 0;
    std::string modemText_ = "AT|"; // the last line for the modem, also a cancelled one
    LoopTimer pauseTimer_;
    LoopTimer watchTimer_;
};

} // namespace kolok
