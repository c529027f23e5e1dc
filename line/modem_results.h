// What the modem dialogue tells its callers.
#pragma once

namespace kolok {

// A command string: sent (and echoed, when the caller waited for the echo), a byte the line did
// not take, or no echo in time.
enum class CommandResult { Sent, NotTaken, NoEcho };

// The modem's reply to an initialisation or a hang-up: Ok for OK, RING, NO CARRIER and
// NO CONNECT; Failed for another reply, none, or a command that did not go out.
enum class ModemReply { Ok, Failed };

} // namespace kolok
