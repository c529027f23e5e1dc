// binkp sessions between two of our mailers through the fault relay, as the EMSI soak does it:
// each session queues new files on both sides, every other one runs over a line that stalls and
// breaks (binkp leaves the bytes to TCP, so the relay's flipped, lost and doubled bytes are not
// a fault a binkp line meets), clean sessions at the end take what is left. Then every file
// exists exactly once in the other side's inbound, whole, the broken ones resumed rather than
// sent again from the start, the outbounds are empty and no busy flag remains.
//
// KOLOK_SOAK=<sessions> (default 20; 0 skips), KOLOK_SOAK_SEED (default 1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "line/vmodem.h"
#include "platform/clock.h"
#include "tests/integration/soak_check.h"
#include "tests/session/session_test_node.h"
#include "tests/support/fault_relay.h"
#include "tests/support/mailer_config.h"
#include "tests/support/tempdir.h"

namespace kolok::test {
namespace {

namespace fs = std::filesystem;
const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);

struct Mailer {
    Mailer(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer,
           std::uint16_t peerPort)
        : modem("tcp:127.0.0.1:0"), node(root,
                                         NodeSetup{own, peer, "soak", std::nullopt,
                                                   "127.0.0.1:" + std::to_string(peerPort), true},
                                         vmodemSettings()) {
        node.attach(modem);
    }
    ~Mailer() { node.detach(); }
    SessionResult call() { return node.call(node.peerAddress()); }
    std::optional<SessionResult> answer(int seconds) { return node.answer(seconds); }
    VirtualModem modem;
    TestNode node;
};

TEST(BinkpSoak, EveryQueuedFileArrivesOnceWholeThroughABreakingLine) {
    const int sessions = soak::envNumber("KOLOK_SOAK", 20);
    if (sessions <= 0) GTEST_SKIP() << "KOLOK_SOAK=0";
    std::mt19937 rng(static_cast<unsigned>(soak::envNumber("KOLOK_SOAK_SEED", 1)));
    TempDir dir("kolok-bsoak");
    Mailer b(dir.str() + "/b", kB, kA, 1);
    const std::uint16_t bPort = b.modem.listenPort();
    ASSERT_NE(bPort, 0);
    FaultRelayOptions o;
    o.targetPort = bPort;
    o.seed = static_cast<std::uint64_t>(soak::envNumber("KOLOK_SOAK_SEED", 1));
    FaultRelay relay(o);
    ASSERT_TRUE(relay.start());
    Mailer a(dir.str() + "/a", kA, kB, relay.port());
    FaultProfile harshLine, cleanLine;
    harshLine.stallRate = 2e-6;
    harshLine.stallMs = 300;
    harshLine.cutRate = 1e-6;

    std::map<std::string, soak::Queued> toB, toA; // by file name
    int counter = 0;
    auto queue = [&](Mailer& m, const std::string& side,
                     std::map<std::string, soak::Queued>& sent) {
        std::ofstream flo(m.node.out("flo"), std::ios::app);
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
            const std::string name = side + std::to_string(++counter) + ".bin";
            sent[name] =
                soak::queueFile(rng, flo, dir.str() + "/" + side + "/files/" + name, 0, 399999);
        }
    };
    fs::create_directories(fs::path(a.node.out("flo")).parent_path());
    fs::create_directories(fs::path(b.node.out("flo")).parent_path());

    const int drainSessions = 4;
    int damaged = 0;
    for (int s = 0; s < sessions + drainSessions; ++s) {
        if (s < sessions) {
            queue(a, "a", toB);
            queue(b, "b", toA);
        }
        const bool harsh = s < sessions && s % 2 == 1;
        damaged += harsh;
        relay.setFaults(harsh ? harshLine : cleanLine, harsh ? harshLine : cleanLine);
        const std::uint64_t t0 = monotonicMs();
        auto answered = std::async(std::launch::async, [&] { return b.answer(20); });
        const SessionResult called = a.call();
        answered.wait_for(std::chrono::seconds(90));
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "session " << s << " did not end";
        const std::optional<SessionResult> answer = answered.get();
        std::printf("session %d (%s line): call %d, answer %d, %.1f s\n", s,
                    harsh ? "breaking" : "clean", static_cast<int>(called),
                    answer ? static_cast<int>(*answer) : -1,
                    static_cast<double>(monotonicMs() - t0) / 1000.0);
        std::fflush(stdout);
    }
    RecordProperty("damaging_relay", relay.stats().summary());

    // Every file exactly once in the other side's inbound, whole; sources as their lines said.
    soak::expectArrivedOnceByName(toB, dir.str() + "/b/in");
    soak::expectArrivedOnceByName(toA, dir.str() + "/a/in");
    // Nothing left to send, no busy flag.
    for (const std::string side : {"a", "b"})
        soak::expectOutboundDrained(dir.str() + "/" + side + "/out");
    EXPECT_NE(a.node.utf8Log().find("Используем binkp для обмена"), std::string::npos);
    std::printf("%d sessions (%d over the breaking line)\n%s", sessions + drainSessions, damaged,
                relay.stats().summary().c_str());
}

} // namespace
} // namespace kolok::test
