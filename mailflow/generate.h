// Work put into the outbound by the operator, the schedule and the session driver: polls,
// sends and requests. Only outbound files are written; the caller rescans afterwards.
// The flavour selects the file list: Normal -> .flo, Crash -> .clo, anything else -> .hlo.
// Each returns 0 when done (or nothing was to be done) and 1 after a logged failure.
#pragma once

#include <string>

#include "core/address.h"
#include "mailflow/outbound.h"

namespace kolok {

// Creates an empty file list unless one exists (in any case).
int generatePoll(const Outbound& outbound, const FIDOAddress& address, int flavour);
// Deletes the file list when it exists and is empty, under the address's busy flag; 1 without
// deleting when another program holds the flag.
int removePoll(const Outbound& outbound, const FIDOAddress& address, int flavour);
// Appends the path to the file list (sent and kept).
int generateSend(const Outbound& outbound, const FIDOAddress& address, const std::string& path,
                 int flavour);
// Appends the name to the request file and makes a poll.
int generateRequest(const Outbound& outbound, const FIDOAddress& address, const std::string& name,
                    int flavour);

} // namespace kolok
