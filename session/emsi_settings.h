// The handshake's options taken from the configuration (start-up wiring).
#pragma once

#include "session/binkp.h"
#include "session/emsi.h"

namespace kolok {

class Settings;

// Own addresses and system data of the EMSI section, WaitMailer, EMSIDebug and EMSILog, the
// configured HandShake texts, and how the banner treats a human caller (RunBBS, BBS, the
// External Time window and MinBaud).
EmsiOptions emsiOptions(const Settings& settings);
// The binkp session's, from the same sections.
BinkpOptions binkpOptions(const Settings& settings);

} // namespace kolok
