// The operator's modal pop-ups: the abort confirmation that waits and transfers ask for
// (checkAbortKey) and the help window (help). Both draw on a screen, read keys from a key
// source and wait on a clock, so they run the same on the terminal and in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "ui/window.h"

namespace kolok::ui {

// Where the pop-ups read the operator's keys (PC key codes, see platform/console.h).
class KeySource {
  public:
    virtual ~KeySource() = default;
    virtual bool keyWaiting() = 0;
    // The next key, 0 when none waits. Never blocks.
    virtual int keyRead() = 0;
    // Drops the keys that wait.
    virtual void keyDrop() {
        while (keyRead() != 0) {
        }
    }
};

struct PopupColours {
    Color abort = Color(14, 5), help = Color(11, 1), helpBold = Color(15, 1);
};

struct PopupHooks {
    bool sound = false;          // the beep of an unexpected key
    std::function<void()> beep;  // 2048 Hz for 250 ms
    std::function<void()> yield; // one turn of a waiting loop; default: 20 ms of the clock
    // Whether a byte waits on the line (closes the help window when it is asked to).
    std::function<bool()> lineByte;
    // The nodelist cache: fill and hit percentages.
    std::function<std::pair<int, int>()> cache;
};

// The result of checkAbortKey.
enum AbortKey : int { kNoKey = 0, kAbort = 27, kSpace = 32, kSkip = 115 };

class Popups {
  public:
    Popups(Screen& screen, KeySource& keys, const Clock& clock, PopupColours colours,
           PopupHooks hooks);

    // mode 0 plain, 1 Space reported (dialling by hand), 2 Alt-S reported (receiving).
    // Ctrl-A aborts at once; Esc asks for confirmation (Y aborts, N or 10 seconds do not);
    // any other key beeps. 0 when no key waits.
    int checkAbortKey(int mode);
    // Shows the text (code 1: bold on, code 2: bold off, line feeds end lines) until a key is
    // pressed, 60 seconds pass or, with closeOnLineInput, a byte arrives from the line.
    void help(std::string_view text, bool closeOnLineInput);

  private:
    void yield();

    Screen& screen_;
    KeySource& keys_;
    const Clock& clock_;
    PopupColours colours_;
    PopupHooks hooks_;
};

// The outer size of the help window for a text.
struct HelpSize {
    int width = 0, height = 0;
};
HelpSize helpSize(std::string_view text);

// The help texts of the main loop (the key Insert) and of terminal mode (CP866).
const std::string& mainLoopHelpText();
const std::string& terminalHelpText();

} // namespace kolok::ui
