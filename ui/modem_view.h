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
    enum class Key { None, Abort, Force };                // Esc (confirmed) or Ctrl-A; Space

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

    // Operator keys while a call is waited for (Esc is confirmed by the view's abort pop-up).
    virtual Key pollKey() { return Key::None; }
};

// The headless view: draws nothing, no key ever arrives.
inline ModemView& headlessModemView() {
    static ModemView view; // no state
    return view;
}

} // namespace kolok
