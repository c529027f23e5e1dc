// Terminal mode: the operator types to the modem and sees what comes back through the ANSI
// interpreter; dials by number or by address with a redial pause, captures the stream to a
// file, sends and receives files with Zmodem, ZedZap or DirZap and opens a command shell.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "platform/unique_fd.h"
#include "transfer/zmodem_options.h"
#include "ui/pair.h"
#include "ui/profile.h"
#include "ui/terminal_view.h"

namespace kolok {

namespace ui {
class Window;
}

// What an address or a "#" number dials.
struct DialTarget {
    std::string number;
    std::string prefix; // empty: the modem's dial prefix
    int wait = 0;       // seconds for the connect result; 0: the Carrier setting
};

struct TerminalOptions {
    std::array<std::uint16_t, 256> in, out; // the XLAT tables (0xFFFF: as it is)
    std::vector<Pair> words;  // the XLAT word pairs, joined after the built-in sequences
    std::uint32_t reDial = 0; // seconds of the redial pause
    bool sound = false;
    std::string inbound; // where received files go
    // The command processor of the shell.
    std::function<std::string()> shell;
};

struct TerminalParts {
    Modem& modem;
    Log& log;
    const MTask& task;
    TerminalView& view;
    const ZmodemOptions& zmodem;
    // The remembered dialog values: TerminalNumber, CaptureName, TerminalTransmitName.
    ui::RememberedValues& values;
    // The remembered values saved (true) or restored (false); none: kept in memory only.
    std::function<void(bool save)> profileStore;
    // The number of an address text (the per-system table, else the nodelist); none when the
    // text is no address or the system has no phone.
    std::function<std::optional<DialTarget>(const std::string&)> addressTarget;
    // Runs a program on our terminal and waits for it.
    std::function<void(const std::vector<std::string>&)> runProgram;
    // Terminal mode begins (true) and ends (false): the log's marker and window follow.
    std::function<void(bool)> modeChange;
    // Where the break flag is while the terminal runs (null afterwards).
    std::function<void(std::atomic<bool>*)> breakFlag;
    // True when the program is to stop (a termination signal): the terminal then ends.
    std::function<bool()> stop;
    // A number below n for the pause window's place.
    std::function<unsigned(unsigned)> random;
};

class Terminal {
  public:
    Terminal(TerminalParts parts, TerminalOptions options);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Runs until Alt-X; returns at once without a screen.
    void terminal();

    // 0 stop requested, 1 running, 2 running and a control sequence seen.
    int state() const { return state_; }
    bool capturing() const { return capture_.valid(); }

    // The key table's functions and the pairs' actions.
    void terminalSend();
    void terminalReceive();
    void terminalDial();
    void toggleCapture();
    void commandShell();
    // The redial pause; false when the operator aborted it.
    bool redialPause();
    bool stopping() const { return parts_.stop && parts_.stop(); }

  private:
    void buildTables();
    void step();
    void handleKey(int key);
    void received(unsigned char c);
    void type(std::string_view text) { typed_.append(text); }
    void status() { parts_.view.terminalStatus(state_, capturing()); }
    void beep(unsigned hertz, unsigned ms) {
        if (options_.sound) parts_.view.tone(hertz, ms);
    }
    void store(bool save) {
        if (parts_.profileStore) parts_.profileStore(save);
    }

    TerminalParts parts_;
    TerminalOptions options_;
    // The pair tables, the interpreter and the receive path (terminal.cpp).
    struct Inside;
    std::unique_ptr<Inside> in_;
    ui::Window* window_ = nullptr;
    int state_ = 0;
    std::atomic<bool> break_{false};
    bool echo_ = false;
    bool translate_ = true;
    UniqueFd capture_;
    std::string typed_;
    int pauseColumn_ = 17, pauseRow_ = 10;
};

} // namespace kolok
