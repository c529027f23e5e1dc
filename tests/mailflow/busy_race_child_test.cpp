// One side of the busy-flag race run by busy_race.sh: started twice at once, each process
// claims the addresses 2:5020/1 .. 2:5020/<rounds> in order and writes the rounds it won.
// It keeps its flags (and stays alive) until the other side is through too: a flag whose
// process has gone is stale and rightly taken over. Without KOLOK_BUSY_RACE_DIR the test does
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "helpers.h"
#include "mailflow/outbound.h"

using namespace kolok;

TEST(BusyRace, Child) {
    const char* dir = std::getenv("KOLOK_BUSY_RACE_DIR");
    const char* id = std::getenv("KOLOK_BUSY_RACE_ID");
    const char* peer = std::getenv("KOLOK_BUSY_RACE_PEER");
    if (!dir || !id || !peer) GTEST_SKIP() << "run by busy_race.sh";
    const int rounds = std::atoi(std::getenv("KOLOK_BUSY_RACE_ROUNDS") ?: "1000");
    std::string base = std::string(dir) + "/";
    mftest::RecordingLog log;
    Outbound ob({base + "out/", 2, ""}, log);
    // Both sides start together: wait (bounded) for the go file.
    for (int i = 0; i < 6000 && !mftest::exists(base + "go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(mftest::exists(base + "go"));
    std::ofstream won(base + "won." + id);
    for (int r = 1; r <= rounds; ++r) {
        FIDOAddress a(2, 5020, static_cast<std::uint16_t>(r));
        if (ob.claimBusy(a) == BusyClaim::Claimed) {
            ASSERT_TRUE(a.busyHeld);
            won << r << "\n";
        }
    }
    won.close();
    std::ofstream(base + "done." + id).close();
    // Until the other side is done as well (bounded: the script's time-out ends a hung run).
    for (int i = 0; i < 30000 && !mftest::exists(base + "done." + peer); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(mftest::exists(base + "done." + peer));
    EXPECT_TRUE(log.lines().empty()) << log.utf8Text();
}
