// What the session shows while it runs: the handshake lines of the action window (phase label,
// countdown, abort notice), the operator's abort key, and the remote's identification rows of
// the session area. The default does nothing and reports no key (headless runs, tests).
#pragma once

#include <string>

namespace kolok {

class SessionView {
  public:
    virtual ~SessionView() = default;

    // Handshake start: clears action lines 5, 7 and 8, writes "EMSI:" and "Осталось:".
    virtual void handshakeBegin() {}
    // Handshake end: clears action lines 4 and 6.
    virtual void handshakeEnd() {}
    // Phase label at column 10 of action line 4 (CP866).
    virtual void phaseLabel(const std::string& /*label*/) {}
    // Seconds left of the handshake at column 12 of action line 6, followed by " сек.".
    virtual void countdown(unsigned /*seconds*/) {}
    // The operator aborted: "Нажат Esc, положим трубку!" centred on line 6 until cleared.
    virtual void abortNotice() {}
    virtual void abortDone() {}
    // The abort check of the waits (Esc confirmed, or Ctrl-A): 27 abort, 0 nothing.
    virtual int checkAbortKey() { return 0; }
    // A row of the session area (3..6): the remote's identification, already cut (CP866).
    virtual void identLine(int /*row*/, const std::string& /*text*/) {}
};

} // namespace kolok
