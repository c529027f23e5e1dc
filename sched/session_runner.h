// Session runners for the main loop over the line object.
#pragma once

#include "line/modem.h"
#include "sched/loop_parts.h"

namespace kolok {

// Without a session driver: an answered call is taken and hung up again, no call is placed
// (every call is "not now").
class LineOnlySession : public SessionRunner {
  public:
    explicit LineOnlySession(Modem& modem) : modem_(modem) {}
    SessionOutcome answer(IncomingCall call) override {
        if (call == IncomingCall::Ring)
            static_cast<void>(modem_.answer()); // hung up below in any case
        if (modem_.carrier()) modem_.resetModem();
        return SessionOutcome::NoConnection;
    }
    SessionOutcome call(QueueEntry&) override { return SessionOutcome::NotNow; }

  private:
    Modem& modem_;
};

} // namespace kolok
