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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/vmodem.h"
#include "tests/session/session_test_node.h"
#include "tests/support/fault_relay.h"
#include "tests/support/tempdir.h"

namespace kolok::test {
namespace {

namespace fs = std::filesystem;
const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);

int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

ModemSettings vmodemSettings() {
    ModemSettings m;
    m.Init = "ATZ|";
    m.Answer = "ATA|";
    m.OffHook = "v`^ATH0|";
    m.DialPref = "ATD";
    m.DialSuf = "|";
    m.HardFlow = false;
    return m;
}

struct Mailer {
    Mailer(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer,
           std::uint16_t peerPort)
        : modem("tcp:127.0.0.1:0"),
          node(root,
               NodeSetup{own, peer, "soak", std::nullopt, "127.0.0.1:" + std::to_string(peerPort)},
               vmodemSettings()) {
        node.attach(modem);
    }
    ~Mailer() { node.detach(); }
    int call() {
        node.flow->queue().rescan();
        QueueEntry* e = node.flow->queue().find(node.peerAddress());
        QueueEntry entry = e ? *e : node.entryFor(node.peerAddress());
        return node.driver().sessionCall(entry);
    }
    int answer(int seconds) {
        const std::uint64_t end = monotonicMs() + static_cast<std::uint64_t>(seconds) * 1000;
        while (monotonicMs() < end)
            if (node.line->readResponse(200).find("RING") != std::string::npos)
                return node.driver().sessionAnswer(1);
        return -1;
    }
    VirtualModem modem;
    TestNode node;
};

struct Queued {
    std::string content;
    char mark; // ' ' plain, '#' emptied after sending, '^' deleted after sending
    std::string source;
};

// Files of a directory tree by name (temporary directories of partial files left out).
std::map<std::string, std::vector<std::string>> filesUnder(const fs::path& dir) {
    std::map<std::string, std::vector<std::string>> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) found[e.path().filename().string()].push_back(e.path().string());
    return found;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SessionSoak, EveryQueuedFileArrivesOnceWholeThroughADamagingLine) {
    const int sessions = envNumber("KOLOK_SOAK", 20);
    if (sessions <= 0) GTEST_SKIP() << "KOLOK_SOAK=0";
    std::mt19937 rng(static_cast<unsigned>(envNumber("KOLOK_SOAK_SEED", 1)));
    TempDir dir("kolok-soak");
    Mailer b(dir.str() + "/b", kB, kA, 1);
    const std::uint16_t bPort = b.modem.listenPort();
    ASSERT_NE(bPort, 0);
    FaultRelayOptions o;
    o.targetPort = bPort;
    o.seed = static_cast<std::uint64_t>(envNumber("KOLOK_SOAK_SEED", 1));
    FaultRelay relay(o);
    ASSERT_TRUE(relay.start());
    Mailer a(dir.str() + "/a", kA, kB, relay.port());
    FaultProfile harshLine, cleanLine;
    harshLine.flipRate = 2e-6;
    harshLine.dropRate = 5e-7;
    harshLine.duplicateRate = 5e-7;
    harshLine.stallRate = 2e-6;
    harshLine.stallMs = 300;
    harshLine.cutRate = 3e-7;

    std::map<std::string, Queued> toB, toA; // by file name
    int counter = 0;
    auto queue = [&](Mailer& m, const std::string& side, std::map<std::string, Queued>& sent) {
        std::ofstream flo(m.node.out("flo"), std::ios::app);
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
            const std::string name = side + std::to_string(++counter) + ".bin";
            const std::string path = dir.str() + "/" + side + "/files/" + name;
            fs::create_directories(fs::path(path).parent_path());
            std::string content(rng() % 400000, '\0');
            for (char& c : content)
                c = static_cast<char>(rng());
            std::ofstream(path, std::ios::binary) << content;
            const char marks[] = {' ', '#', '^'};
            const char mark = marks[rng() % 3];
            flo << (mark == ' ' ? "" : std::string(1, mark)) << path << "\r\n";
            sent[name] = Queued{content, mark, path};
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
        const int called = a.call();
        answered.wait_for(std::chrono::seconds(90));
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "session " << s << " did not end";
        const int answer = answered.get();
        std::printf("session %d (%s line): call %d, answer %d, %.1f s\n", s,
                    harsh ? "damaging" : "clean", called, answer,
                    static_cast<double>(monotonicMs() - t0) / 1000.0);
        std::fflush(stdout);
    }
    RecordProperty("damaging_relay", relay.stats().summary());

    // Every file exactly once in the other side's inbound, whole; sources as their lines said.
    for (auto [sent, inbound] :
         {std::pair{&toB, dir.str() + "/b/in"}, std::pair{&toA, dir.str() + "/a/in"}}) {
        auto found = filesUnder(inbound);
        for (const auto& [name, q] : *sent) {
            SCOPED_TRACE(name);
            ASSERT_EQ(found[name].size(), 1u) << "in " << inbound;
            EXPECT_TRUE(readAll(found[name][0]) == q.content) << "differs: " << found[name][0];
            if (q.mark == '^') {
                EXPECT_FALSE(fs::exists(q.source));
            }
            if (q.mark == '#') {
                EXPECT_EQ(fs::file_size(q.source), 0u);
            }
            if (q.mark == ' ') {
                EXPECT_TRUE(readAll(q.source) == q.content);
            }
        }
        for (const auto& [name, paths] : found)
            EXPECT_TRUE(sent->count(name)) << "unexpected " << paths[0];
    }
    // Nothing left to send, no busy flag.
    for (const std::string side : {"a", "b"}) {
        for (const auto& [name, paths] : filesUnder(dir.str() + "/" + side + "/out")) {
            const std::string ext = fs::path(name).extension().string();
            EXPECT_NE(ext, ".bsy") << paths[0];
            if (ext == ".flo" || ext == ".clo" || ext == ".out") {
                EXPECT_EQ(fs::file_size(paths[0]), 0u) << paths[0];
            }
        }
    }
    std::printf("%d sessions (%d over the damaging line)\n%s", sessions + drainSessions, damaged,
                relay.stats().summary().c_str());
}

} // namespace
} // namespace kolok::test
