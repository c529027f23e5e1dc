#include "session/bbs_handoff.h"

#include <cstring>

#include "line/modem.h"
#include "platform/cp866.h"

namespace kolok {

namespace {
void sendText(Modem& modem, const char* text) {
    // A caller who hung up or a stuck line does not matter: the hang-up follows anyway.
    static_cast<void>(
        modem.sendBlock(5000, std::strlen(text), reinterpret_cast<const std::uint8_t*>(text)));
}
} // namespace

void bbsHandoff(Modem& modem, Log& log, const std::optional<SchedRecord>& runBBS, bool humanCaller,
                ActionRunner& runner) {
    if (runBBS && humanCaller) {
        logText(log, "Звонил человек, вызов BBS"_cp);
        sendText(modem, "\r\n\nLoading BBS please wait...\r\n\n");
        runner.doEventKey(-1, false, *runBBS);
    } else {
        logText(log, "Звонил человек, BBS не доступна"_cp);
        sendText(modem, "\r\n\nGood bye dear friend!\r\n\n");
    }
    modem.resetModem();
}

} // namespace kolok
