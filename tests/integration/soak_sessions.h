// Sessions between two of our mailers through the fault relay, as the soaks run them: each
// session queues new files on both sides, every other one runs over the harsh line, four clean
// sessions at the end take what is left. Then every file exists exactly once in the other side's
// inbound, whole, the sources are as their lines said, the outbounds are empty and no busy flag
// remains.
//
// KOLOK_SOAK=<sessions> (default 20; 0 skips), KOLOK_SOAK_SEED (default 1). Each session prints
// a line with its results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "line/vmodem.h"
#include "platform/clock.h"
#include "tests/integration/soak_check.h"
#include "tests/session/session_test_node.h"
#include "tests/support/fault_relay.h"
#include "tests/support/mailer_config.h"
#include "tests/support/tempdir.h"

namespace kolok::test::soak {

// One of the two mailers on its own virtual modem, calling its peer at 127.0.0.1:peerPort.
struct Mailer {
    Mailer(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer,
           std::uint16_t peerPort, bool binkp)
        : modem("tcp:127.0.0.1:0"), node(root,
                                         NodeSetup{own, peer, "soak", std::nullopt,
                                                   "127.0.0.1:" + std::to_string(peerPort), binkp},
                                         vmodemSettings()) {
        node.attach(modem);
    }
    ~Mailer() { node.detach(); }
    SessionResult call() { return node.call(node.peerAddress()); }
    std::optional<SessionResult> answer(int seconds) { return node.answer(seconds); }
    VirtualModem modem;
    TestNode node;
};

struct SessionSoak {
    const char* tempName;  // of the temporary directory
    bool binkp;            // the caller calls with binkp
    FaultProfile harsh;    // the line of every other session
    const char* harshName; // the harsh line in the printed lines
    const char* callerLog; // a text the caller's log must hold at the end; null: none
};

inline void runSessionSoak(const SessionSoak& run) {
    const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);
    const int sessions = envNumber("KOLOK_SOAK", 20);
    if (sessions <= 0) GTEST_SKIP() << "KOLOK_SOAK=0";
    std::mt19937 rng(static_cast<unsigned>(envNumber("KOLOK_SOAK_SEED", 1)));
    TempDir dir(run.tempName);
    Mailer b(dir.str() + "/b", kB, kA, 1, run.binkp);
    const std::uint16_t bPort = b.modem.listenPort();
    ASSERT_NE(bPort, 0);
    FaultRelayOptions o;
    o.targetPort = bPort;
    o.seed = static_cast<std::uint64_t>(envNumber("KOLOK_SOAK_SEED", 1));
    FaultRelay relay(o);
    ASSERT_TRUE(relay.start());
    Mailer a(dir.str() + "/a", kA, kB, relay.port(), run.binkp);
    const FaultProfile cleanLine;

    std::map<std::string, Queued> toB, toA; // by file name
    int counter = 0;
    auto queue = [&](Mailer& m, const std::string& side, std::map<std::string, Queued>& sent) {
        std::ofstream flo(m.node.out("flo"), std::ios::app);
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
            const std::string name = side + std::to_string(++counter) + ".bin";
            sent[name] = queueFile(rng, flo, dir.str() + "/" + side + "/files/" + name, 0, 399999);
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
        relay.setFaults(harsh ? run.harsh : cleanLine, harsh ? run.harsh : cleanLine);
        const std::uint64_t t0 = monotonicMs();
        auto answered = std::async(std::launch::async, [&] { return b.answer(20); });
        const SessionResult called = a.call();
        answered.wait_for(std::chrono::seconds(90));
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "session " << s << " did not end";
        const std::optional<SessionResult> answer = answered.get();
        std::printf("session %d (%s line): call %d, answer %d, %.1f s\n", s,
                    harsh ? run.harshName : "clean", static_cast<int>(called),
                    answer ? static_cast<int>(*answer) : -1,
                    static_cast<double>(monotonicMs() - t0) / 1000.0);
        std::fflush(stdout);
    }
    ::testing::Test::RecordProperty("damaging_relay", relay.stats().summary());

    // Every file exactly once in the other side's inbound, whole; sources as their lines said.
    expectArrivedOnceByName(toB, dir.str() + "/b/in");
    expectArrivedOnceByName(toA, dir.str() + "/a/in");
    // Nothing left to send, no busy flag.
    for (const std::string side : {"a", "b"})
        expectOutboundDrained(dir.str() + "/" + side + "/out");
    if (run.callerLog) {
        EXPECT_NE(a.node.utf8Log().find(run.callerLog), std::string::npos);
    }
    std::printf("%d sessions (%d over the %s line)\n%s", sessions + drainSessions, damaged,
                run.harshName, relay.stats().summary().c_str());
}

} // namespace kolok::test::soak
