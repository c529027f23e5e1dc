// Where the log server shows its lines: the log window of the main screen and, in terminal
// mode, the terminal window. The default does nothing (headless). The log server calls these
// from its own thread; an implementation that draws must serialise with its other drawing.
#pragma once

#include <string_view>

namespace kolok {

class LogView {
  public:
    virtual ~LogView() = default;

    // Width of the log window in columns; 0 when there is none (lines are then not cut).
    virtual int logWindowWidth() const { return 0; }
    // Writes CP866 bytes into the log window ("\r\n", the "hh:mm " prefix and the text).
    virtual void writeLogWindow(std::string_view) {}

    // True while the terminal window of terminal mode exists.
    virtual bool hasTerminalWindow() const { return false; }
    // True when the terminal window's cursor is in its first column.
    virtual bool terminalAtLineStart() const { return true; }
    // Writes CP866 bytes into the terminal window.
    virtual void writeTerminalWindow(std::string_view) {}
};

} // namespace kolok
