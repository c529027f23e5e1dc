// binkp sessions between two of our mailers through the fault relay, as the EMSI soak does it:
// each session queues new files on both sides, every other one runs over a line that stalls and
// breaks (binkp leaves the bytes to TCP, so the relay's flipped, lost and doubled bytes are not
// a fault a binkp line meets), clean sessions at the end take what is left. Then every file
// exists exactly once in the other side's inbound, whole, the broken ones resumed rather than
// sent again from the start, the outbounds are empty and no busy flag remains.
//
// KOLOK_SOAK=<sessions> (default 20; 0 skips), KOLOK_SOAK_SEED (default 1).
#include <gtest/gtest.h>

#include "tests/integration/soak_sessions.h"

namespace kolok::test {
namespace {

TEST(BinkpSoak, EveryQueuedFileArrivesOnceWholeThroughABreakingLine) {
    FaultProfile harshLine;
    harshLine.stallRate = 2e-6;
    harshLine.stallMs = 300;
    harshLine.cutRate = 1e-6;
    soak::runSessionSoak(
        {"kolok-bsoak", true, harshLine, "breaking", "Используем binkp для обмена"});
}

} // namespace
} // namespace kolok::test
