// The mailer's main sequence: start-up, the chosen run and the closing lines. This is the one
// place where the program's objects are created and wired together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/change_watch.h"
#include "line/line_factory.h"
#include "platform/line_lock.h"
#include "sched/schedule_time.h"
#include "terminal/terminal.h"
#include "ui/main_loop_view.h"
#include "ui/modem_view.h"

namespace kolok {

class LogServer;
class LogView;
class MailFlow;
class ProcessItems;
class MTask;
class NodelistIndex;
class QueueView;
class Schedule;
class SessionRunner;
class EventKeys;
class Modem;
class SignalWatch;
class Console;
namespace ui {
class MainScreen;
class MailDialogs;
class Profile;
} // namespace ui

// Runs the mailer with its command line; returns the exit code.
int runMailer(int argc, char** argv);

// What the command line asks for.
struct CommandLine {
    std::string configPath = "Kolok!.Ctl"; // as given, or the existing name in another case
    bool dump = false;
};
CommandLine parseCommandLine(int argc, const char* const* argv);

// "-h"/"--help" and "-V"/"--version" as the first argument: prints the usage (naming the
// sample configuration in examples) or the version and returns 0; otherwise -1.
int commandLineInfo(int argc, const char* const* argv, const std::string& examples);
std::string usageText(const std::string& examples);
std::string versionText();
// The installed sample configuration: share/doc/kolok/examples beside the program's bin/,
// else where the build installs it.
std::string examplesDirectory();

// Sets TZ=MSK-3 (with its message on standard output) when TZ is unset and the system has no
// zone of its own; then loads the zone. False when the variable could not be added.
bool setTimeZone();

// The closing statistics line: run time, online share and the nodelist cache percentages.
std::string statisticsLine(std::int64_t runSeconds, std::uint32_t onlineSeconds, int cacheFill,
                           int cacheHit);

class TerminalSystem;
class ExternalPrograms;

class Startup {
  public:
    Startup(int argc, char** argv);
    ~Startup();
    int run();

    // Seconds spent connected; the session driver adds each session's length.
    void addOnlineSeconds(std::uint32_t s) { onlineSeconds_ += s; }

  private:
    int sequence();          // steps 1..10; returns the exit code
    int close(int exitCode); // step 11
    bool readConfiguration();
    int startScreen();
    // The diagnostic dump (the dump run, Alt-D) appended to Kolok!.Dmp; false when not written.
    bool writeDump(const Modem* modem);
    bool openScreen(std::string& note); // the main screen when there is a terminal for it
    void openDialogs();                 // the profile, restored, and the dialogs of the main screen
    ModemView& modemView();             // the main screen, or the headless view
    int prepareRun(); // schedule, password file, greeting and tune; 1 when the schedule failed
    void startTune();
    int runMainLoop(Modem& modem);
    std::unique_ptr<SessionRunner> makeSessionRunner(Modem& modem, EventKeys& actions,
                                                     ProcessItems* items);
    void fatalStop(const char* text);
    void terminate(bool hangUp); // SIGTERM or SIGHUP, on the signal watcher's thread
    std::string closingLines(int exitCode) const; // statistics and end lines, each with "\n"
    void tearDown();
    // The closing lines to the log while the screen is up (and an empty line), then the
    // tear-down, then the lines on standard output.
    void endWith(const std::string& lines);
    void message(const std::string& cp866Text); // standard output, or the log once it is up

    int argc_;
    char** argv_;
    CommandLine command_;
    std::time_t startTime_ = 0;
    std::atomic<std::uint32_t> onlineSeconds_{0};
    bool terminalFlag_ = false;
    bool terminalConfigured_ = false; // Execute Terminal
    std::atomic<bool> screenUp_{false};
    std::atomic<bool> stopping_{false};
    // 0 start-up: a termination signal stops at once; 1 the main loop runs: it ends in order;
    // 2 closing.
    std::atomic<int> phase_{0};
    std::atomic<bool> stopRequested_{false};
    std::mutex closeMutex_;
    std::condition_variable closedCv_;
    bool closed_ = false;
    LineLocks locks_;
    CfgFileList cfgFiles_;                   // the configuration change watch
    std::unique_ptr<Console> console_;       // the terminal, when the screen is up
    std::unique_ptr<ui::MainScreen> screen_; // the main screen; none in a headless run
    std::unique_ptr<LogView> headlessLog_;
    LogView* view_ = nullptr;
    std::unique_ptr<LogServer> log_;
    std::unique_ptr<NodelistIndex> nodelist_; // with the screen; 50 cache slots
    std::unique_ptr<QueueView> headlessQueue_;
    QueueView* queueView_ = nullptr;     // headless, or the main screen
    std::unique_ptr<MailFlow> mailFlow_; // outbound, queue, housekeeping threads
    std::unique_ptr<MTask> task_;
    WallClock clock_;
    std::unique_ptr<Schedule> schedule_;
    MainLoopView* loopView_ = &headlessMainLoopView(); // headless, or the main screen
    // Set by terminal mode while it runs: interrupt and break then raise this flag.
    std::atomic<std::atomic<bool>*> terminalBreak_{nullptr};
    LineHolder line_;                       // the line object, made while the configuration is read
    std::atomic<bool> lineAttached_{false}; // the status line may read the line's lamps
    std::unique_ptr<SignalWatch> signals_;
    TerminalView& terminalView();
    // The terminal with its collaborators (the remembered values are the profile's, or kept in
    // memory without a screen).
    std::unique_ptr<TerminalSystem> makeTerminal(Modem& modem, ExternalPrograms& programs);
    ui::RememberedValues headlessValues_;
    // The operator's remembered dialog values and the mail dialogs, with the screen.
    std::unique_ptr<ui::Profile> profile_;
    std::unique_ptr<ui::MailDialogs> mailDialogs_;
};

} // namespace kolok
