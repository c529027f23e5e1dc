// Sessions between two of our mailers through the fault relay: each session queues new files on
// both sides (plain, "#" and "^" lines of file lists), every other session runs over a damaging
// line (flipped, dropped and duplicated bytes, stalls, cuts), and clean sessions at the end take
// what is left. Then every file queued exists exactly once in the other side's inbound,
// byte-identical, the sources are kept, emptied or gone as their lines said, the outbounds hold
// nothing more and no busy flag remains.
//
// KOLOK_SOAK=<sessions>: how many sessions with new mail (default 20; 0 skips), four clean ones
// follow; KOLOK_SOAK_SEED: the seed (default 1). Each session prints a line with its results.
#include <gtest/gtest.h>

#include "tests/integration/soak_sessions.h"

namespace kolok::test {
namespace {

TEST(SessionSoak, EveryQueuedFileArrivesOnceWholeThroughADamagingLine) {
    FaultProfile harshLine;
    harshLine.flipRate = 2e-6;
    harshLine.dropRate = 5e-7;
    harshLine.duplicateRate = 5e-7;
    harshLine.stallRate = 2e-6;
    harshLine.stallMs = 300;
    harshLine.cutRate = 3e-7;
    soak::runSessionSoak({"kolok-soak", false, harshLine, "damaging", nullptr});
}

} // namespace
} // namespace kolok::test
