// What the main loop shows and takes from the operator: the action line, the last call and the
// next event of the action window, the keyboard, the bell, and the screen's functions behind
// the built-in keys (help, the modem command box, the queue browser, the pop-ups, terminal
// mode). The default does nothing and no key ever arrives (headless run, tests).
#pragma once

#include <cstddef>
#include <string>

namespace kolok {

class MainLoopView {
  public:
    virtual ~MainLoopView() = default;

    // The current action ("" shows the idle text "Ничего"). CP866.
    virtual void action(const std::string& /*text*/) {}
    // Line 5 of the action window: "Ответ" or "Звонок", ": " and the text.
    virtual void lastCall(bool /*answered*/, const std::string& /*text*/) {}
    // Lines 7 and 8 of the action window: the next event's name and time text.
    virtual void nextEvent(const std::string& /*name*/, const std::string& /*time*/) {}

    // Keyboard: whether a key waits, and the key code (characters, 1-26 for ctrl letters, the
    // scan code x 256 for function and navigation keys).
    virtual bool keyWaiting() { return false; }
    virtual int keyGet() { return 0; }
    // One tone of the bell (the caller has checked the Alarm switch).
    virtual void tone(unsigned /*hertz*/, unsigned /*ms*/) {}

    // The screen's functions behind the built-in keys.
    virtual void help() {}
    // The text entry box: at most n characters edited from the buffer, which keeps the text
    // also when cancelled. 0 accepted, 1 cancelled.
    virtual int inputBox(std::size_t /*n*/, std::string& /*buffer*/, const std::string& /*title*/) {
        return 1;
    }
    virtual void browseQueue() {}
    virtual void pollDialog() {}
    virtual void sendDialog() {}
    virtual void requestDialog() {}
    virtual void terminalMode() {}
};

// The headless view: shows nothing, no key ever arrives.
inline MainLoopView& headlessMainLoopView() {
    static MainLoopView view; // no state
    return view;
}

} // namespace kolok
