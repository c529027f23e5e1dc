// The log server: the Log that every thread writes through. logMessage only formats the text
// and queues it; the server thread takes the lines off the queue in order, writes them to the
// log file through a write-behind buffer of LogBuffer KB and shows them on the screen. A ticker
// thread asks for the buffer to be written every 10 seconds. The file is opened and closed
// around every write, so other programs can read it between writes.
//
// File line: "dd/mm/yy hh:mm:ss M text" with the year counted from 1900 (100 for 2000), the
// mode marker M (0x04 in mailer mode, 0xFE in terminal mode) and every byte below 0x20 of the
// text written as "^" and the byte plus 0x40. A text beginning with "!" is shown on the screen
// only. Lines end in CR LF.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_queue.h"
#include "platform/clock.h"

namespace kolok {

class LogView;
class Port;

struct LogServerOptions {
    std::string LogName = "Kolok!.Log";
    unsigned LogBuffer = 4;           // write-behind buffer in KB (0 counts as 1)
    int ForeGroundDelta = 0;          // the server and the ticker lower their priority by this
    std::string LogCharset = "CP866"; // or "UTF-8": the file is then written in UTF-8
    std::chrono::milliseconds tickInterval{10000};
    const Clock* clock = &systemClock(); // the ticker waits its interval on it
    std::FILE* console = stdout;         // where start-up failures are printed
    std::function<std::time_t()> now;    // the time of a line; empty: the system clock
};

class LogServer : public Log {
  public:
    // Lines may be posted from now on; they wait in the queue until start().
    LogServer(LogServerOptions options, LogView& view);
    ~LogServer() override; // stops the server when it runs

    LogServer(const LogServer&) = delete;
    LogServer& operator=(const LogServer&) = delete;

    // Creates the log file's directories, checks that the file can be opened, starts the server
    // thread and logs the start lines. 0 on success; 2 when the server cannot be started (the
    // message has been printed on the console; the caller ends the run with exit code 2).
    int start();
    // Writes everything posted before, stops the ticker and the server thread. Lines posted
    // afterwards are refused, and the server cannot be started again. Safe to call more than
    // once and from any thread.
    void stop();
    bool running() const { return running_.load(); }

    // Queues one line; 0 when queued, 1 when the server has stopped (the line is lost).
    int post(std::string line) override;
    int postText(std::string_view line) override;
    // Asks for the buffer to be written now.
    void flush() override;
    // Asks for the buffer to be written and waits until it has been, at most the given time.
    // True when it was.
    bool sync(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void settle() override { static_cast<void>(sync()); }

    // Terminal mode: marker byte 0xFE in the file and lines shown in the terminal window.
    void setTerminalMode(bool on) { terminalMode_.store(on); }
    // The line whose setRts(false)/setRts(true) brackets every file write (may be null).
    void setLine(Port* line) { line_.store(line); }

    const std::string& fileName() const { return options_.LogName; }
    int serverThreadId() const { return serverTid_.load(); }
    int tickerThreadId() const { return tickerTid_.load(); } // -1: the ticker did not start

  private:
    void serve();
    void tick();
    void handleLine(char* text, std::size_t length);
    void append(const char* bytes, std::size_t n);
    void writeBuffer();

    LogServerOptions options_;
    LogView& view_;
    LogQueue queue_;
    std::string buffer_;
    std::time_t stampTime_ = -1; // the second stamp_ and prefix_ were formatted for
    char stamp_[40] = {};        // "dd/mm/yy hh:mm:ss " of the file line
    int stampLength_ = 0;
    char prefix_[16] = {}; // "hh:mm " of the screen line
    std::size_t bufferSize_;
    std::atomic<bool> terminalMode_{false};
    std::atomic<Port*> line_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<int> serverTid_{0}, tickerTid_{0};
    std::thread server_, ticker_;
    std::mutex tickMutex_;
    std::condition_variable tickCv_;
    bool tickerRun_ = true;
    std::mutex stopMutex_;
    bool stopped_ = false; // stop() was called: start() refuses from then on
};

} // namespace kolok
