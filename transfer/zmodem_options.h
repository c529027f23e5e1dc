// Settings the transfer code reads, under their configuration names, and the hooks the session
// driver fills. Start-up fills ZmodemOptions from the global settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/address.h"

namespace kolok {

struct ZmodemOptions {
    bool ZDebug = false;                                           // write the "?" trace lines
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ZTimeOut; // (speed, seconds)
    std::uint32_t ZBaseTimeOut = 120;
    std::uint32_t ZStartBlock = 0;    // 0: start at the largest block
    std::uint32_t ZCheckCpsAfter = 0; // seconds before the minimum CPS is checked
    bool DOSTime = false;             // even file times in file headers
    bool FuckingTelebit = false;      // split subpackets around "+++A"
    bool Break = false;               // the port may send breaks
    bool DiscardPartialPKT = true;    // delete partly received mail packets
    std::string BaseName;             // resume base file; empty: plain resume variant
    std::vector<FIDOAddress> Address; // own addresses (request files for us)
    bool terminalMode = false;        // started by hand from terminal mode
    unsigned ForeGroundDelta = 0;     // nice increment of the write-behind thread
};

// What the session driver supplies to a transfer.
class TransferSession {
  public:
    virtual ~TransferSession() = default;
    // The session's time limit has run out (the implementation logs its own line).
    virtual bool sessionTimeOver() { return false; }
    // Hangs up the line (the operator's Esc while sending, outside terminal mode).
    virtual void hangUp() {}
};

inline TransferSession& noSessionLimit() {
    static TransferSession none;
    return none;
}

// Session statistics shared with the session driver and the display.
struct TransferStats {
    int filesSent = 0;
    unsigned long bytesSent = 0;
    int filesReceived = 0;
    unsigned long bytesReceived = 0;
};

} // namespace kolok
