// The hand-off of a human caller to the BBS: the action of the built-in HandShake entry (two
// ESC characters during the answering banner).
#pragma once

#include <optional>

#include "config/action.h"
#include "core/log.h"

namespace kolok {

class Modem;

// Runs an action record as the schedule does (no queue position, persist off). The main loop's
// action runner stands behind it.
class ActionRunner {
  public:
    virtual ~ActionRunner() = default;
    virtual int doEventKey(int position, bool persist, const SchedRecord& record) = 0;
};

// With RunBBS configured and the human-caller mark on: "Loading BBS please wait..." and the
// RunBBS action; otherwise the good-bye text. The line is hung up before it returns.
void bbsHandoff(Modem& modem, Log& log, const std::optional<SchedRecord>& runBBS, bool humanCaller,
                ActionRunner& runner);

} // namespace kolok
