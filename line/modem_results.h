// What the modem dialogue tells its callers.
#pragma once

namespace kolok {

// A command string: sent (and echoed, when the caller waited for the echo), a byte the line did
// not take, or no echo in time.
enum class CommandResult { Sent, NotTaken, NoEcho };

// The modem's reply to an initialisation or a hang-up: Ok for OK, RING, NO CARRIER and
// NO CONNECT; Failed for another reply, none, or a command that did not go out.
enum class ModemReply { Ok, Failed };

// An incoming call to take: the modem answers a RING, or the carrier is there already and the
// line is taken as it is.
enum class IncomingCall { Ring, Carrier };

// How an answer or a dial ended.
// clang-format off
enum class [[nodiscard]] ConnectResult {
    NoConnect, // NO CARRIER, BUSY and the like; no DCD after CONNECT; a connect too slow
    Connected,
    Aborted, // by the operator
    Ring,    // RING while dialling, NO DIALTONE, NO PROMPT
    TimedOut,
    Forced,  // the operator took the line as it is (manual dialling)
    Special, // one of the configured special connect responses: Modem::specialConnect
};
// clang-format on

} // namespace kolok
