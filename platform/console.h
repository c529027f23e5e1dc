// The console runtime: the full screen of the terminal on standard output. It takes cells of
// CP866 characters with PC attributes (background x 16 + foreground), writes them in the
// terminal's character set (box drawing included), and turns the terminal's keys into PC key
// codes: the character for ordinary keys, 1-26 for ctrl letters, the scan code x 256 for
// function, navigation and Alt keys. Alt arrives as an ESC prefix; modified arrows and
// navigation keys from terminfo or the xterm forms. One console per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace kolok {

// Whether standard output and input are a terminal the screen can use: both ttys, TERM set
// and not "dumb".
bool consoleUsable();

class Console {
  public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Takes the terminal over (alternate screen, raw keys, no echo, cursor hidden); false when
    // the terminal could not be set up.
    bool start();
    // Gives the terminal back as it was. Safe to call twice.
    void stop();
    bool started() const { return started_; }
    // Leaves the full screen for a program that runs on the terminal, and takes it back
    // (everything is written again). Writes meanwhile reach the terminal only after resume.
    void suspend();
    void resume();

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    bool colour() const { return colour_; }

    // A segment of one row (0-based), written to the terminal at the next flush.
    void write(int row, int column, const std::uint16_t* cells, int count);
    void flush();
    void placeCursor(int row, int column);
    void showCursor(bool on);
    void beep();

    // The next key's PC code, 0 when none waits. Never blocks.
    int readKey();
    // True once when the terminal's size changed since the last call (the new size is then
    // in columns() and rows(); the screen must be written again).
    bool checkResize();

  private:
    bool started_ = false;
    bool colour_ = true;
    int columns_ = 80, rows_ = 25;
    bool cursorOn_ = true;
    bool suspended_ = false;
    void* screen_ = nullptr;      // the curses SCREEN
    int pending_ = -1;            // a key read ahead
    std::map<int, int> modified_; // curses codes of modified keys -> PC codes
    mutable std::mutex mutex_;
};

// The PC key code of a curses key number (the decoder behind readKey; exposed for tests).
// `alt` marks a key that came after an ESC prefix. 0 for keys without a PC code.
int pcKeyCode(int cursesKey, bool alt);

} // namespace kolok
