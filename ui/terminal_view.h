// What terminal mode shows and takes from the operator: the terminal window over the main
// screen, the status line's terminal fields, the keyboard, the hardware cursor, the pop-ups
// (input box, help, send dialog, redial pause) and the transfer progress window. The default
// has no screen: the terminal then ends at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/transfer_view.h"

namespace kolok {

namespace ui {
class Window;
}

class TerminalView {
  public:
    virtual ~TerminalView() = default;

    // The terminal window: the screen's width, its height less the status line; the log,
    // action and queue areas and the modem monitor are hidden and the log is written into it
    // meanwhile. None when there is no screen.
    virtual ui::Window* openTerminal() { return nullptr; }
    virtual void closeTerminal() {}
    // The Terminal colour's attribute.
    virtual std::uint8_t terminalAttribute() const { return 0x07; }
    // The status line: state 1 "TTY", 2 "ANS"; the capture mark.
    virtual void terminalStatus(int /*state*/, bool /*capture*/) {}
    // The hardware cursor shown or hidden; placed at the terminal window's cursor.
    virtual void showCursor(bool /*on*/) {}
    virtual void followCursor() {}

    virtual bool keyWaiting() { return false; }
    virtual int keyGet() { return 0; }
    virtual void tone(unsigned /*hertz*/, unsigned /*ms*/) {}
    // 0, 27 (Esc confirmed or Ctrl-A), 32 (Space, mode 1), 115 (Alt-S, mode 2).
    virtual int checkAbortKey(int /*mode*/) { return 0; }

    // The input box: at most n characters edited from the buffer, which gets the edited text
    // also when cancelled. 0 accepted, 1 cancelled.
    virtual int inputBox(std::size_t /*n*/, std::string& /*buffer*/, const std::string& /*title*/) {
        return 1;
    }
    virtual void help(const std::string& /*text*/) {}
    // The send dialog: the file name (edited in place) and the variant it chose (0 Zmodem,
    // 1 ZedZap, 2 DirZap). 0 when it ended on " Выполнить ", else 1.
    virtual int terminalSendDialog(std::string& /*name*/, std::int32_t& /*variant*/) { return 1; }
    // The redial pause window at a 1-based position, with the text on its second row.
    virtual void pauseShow(int /*column*/, int /*row*/, const std::string& /*text*/) {}
    virtual void pauseHide() {}
    virtual int screenColumns() const { return 80; }
    virtual int screenRows() const { return 25; }

    virtual TransferView& progress() { return headlessTransferView(); }
};

inline TerminalView& headlessTerminalView() {
    static TerminalView view; // no state
    return view;
}

} // namespace kolok
