// What the line shows on the screen: line traffic in the modem window, the line-status lamps,
// the action line, the connect countdown, and the operator keys polled while a call is waited
// for. The line computes texts and colour roles; the screen draws them. The defaults do
// nothing (headless run, tests).
#pragma once

#include <string>

namespace kolok {

class ModemView {
  public:
    virtual ~ModemView() = default;

    enum class MonitorColour { Received, Sent, Control }; // window colour, ModemTo, ModemCtl
    enum class LampColour { Off, On };                    // StatusLampOff, StatusLampOn

    // One character of line traffic: its text ("A", "\r", "^Q", "\1B" ...). The view shows the
    // modem windows when they are hidden and records the time of the activity; clearRest asks
    // to clear the rest of the window line after the text.
    virtual void monitorText(const std::string& /*text*/, MonitorColour, bool /*clearRest*/) {}

    // A lamp of the status line: its name at a column, lit or not (drawn only on change).
    virtual void lamp(int /*column*/, const char* /*name*/, LampColour) {}
    // The receive-error mark at column 74: "*" when set, "" when it cleared.
    virtual void errorMark(int /*column*/, const std::string& /*text*/) {}
    // Whether the status line can be drawn (screen up).
    virtual bool screenUp() const { return false; }

    // The action line of the main screen ("" shows the idle text).
    virtual void action(const std::string& /*text*/) {}

    // Connect countdown. Action-line form: framed == false, text already formatted. Window
    // form: a framed window titled `title` showing the text on its second line; width is the
    // text width plus 5; `jump` asks the view to move it to a random place.
    virtual void countdownShow(const std::string& /*title*/, const std::string& /*text*/,
                               bool /*framed*/, bool /*jump*/) {}
    virtual void countdownHide() {}

    // Operator keys while a call is waited for: 27 abort (Ctrl-A, or Esc confirmed in the
    // view's pop-up), 32 Space with mode 1 (dialling by hand), else 0.
    virtual int checkAbortKey(int /*mode*/) { return 0; }
};

// Where the framed countdown window goes (columns and rows counted from 1): 5 rows high and as
// wide as the text plus 5; normally from column 25 (moved left until it ends 2 columns before the
// right edge) and row 10; after a jump at a random place, `random` being any random number.
struct CountdownPlacement {
    int column = 25, row = 10, width = 0, height = 5;
};

inline CountdownPlacement countdownPlacement(int screenWidth, int screenHeight, int textWidth,
                                             bool jump, unsigned random) {
    CountdownPlacement p;
    p.width = textWidth + 5;
    if (jump) {
        const int across = screenWidth - p.width - 4, down = screenHeight - p.height - 3;
        p.column = 1 + (across > 0 ? static_cast<int>(random % static_cast<unsigned>(across)) : 0);
        p.row =
            1 + (down > 0 ? static_cast<int>((random / 7919u) % static_cast<unsigned>(down)) : 0);
        return p;
    }
    while (p.column > 1 && p.column + p.width - 1 > screenWidth - 2)
        --p.column;
    return p;
}

// The headless view: draws nothing, no key ever arrives.
inline ModemView& headlessModemView() {
    static ModemView view; // no state
    return view;
}

} // namespace kolok
