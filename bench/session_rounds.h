// What the session benches share: the files' content, one of our mailers on its own virtual
// modem, a call between two of ours, and the rounds of pairings with their table of medians.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "line/vmodem.h"
#include "platform/clock.h"
#include "tests/session/session_test_node.h"
#include "tests/support/host_checks.h"
#include "tests/support/tempdir.h"

namespace kolok::bench {

// size bytes of the same pseudo-random sequence every run (nothing for a packer to gain).
inline std::string randomContent(std::size_t size) {
    std::string data(size, '\0');
    std::mt19937 rng(7);
    for (auto& c : data)
        c = static_cast<char>(rng());
    return data;
}

inline double secondsSince(std::uint64_t t0) {
    return static_cast<double>(monotonicMs() - t0) / 1000.0;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One of our mailers on its own virtual modem (listening on port, 0 for any), reaching its peer
// at peerPort, with EMSI or binkp.
struct OurNode {
    OurNode(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer, int port,
            int peerPort, bool binkp, const ModemSettings& settings)
        : modem("tcp:127.0.0.1:" + std::to_string(port)),
          node(root,
               test::NodeSetup{own, peer, "bench", std::nullopt,
                               "127.0.0.1:" + std::to_string(peerPort), binkp},
               settings) {
        node.attach(modem);
    }
    VirtualModem modem;
    test::TestNode node;
    ~OurNode() { node.detach(); }
};

// The files of a list (one path a line) queued at n for its peer.
inline void queueFiles(test::TestNode& n, const std::string& list) {
    std::filesystem::create_directories(std::filesystem::path(n.out("flo")).parent_path());
    std::ofstream(n.out("flo")) << list;
}

// a calls b, both ours, b answering on portB (waited for with listenTries): the seconds from
// the call to the end of both sides.
inline double oursCallOurs(OurNode& a, OurNode& b, int portB, int listenTries) {
    auto answered = std::async(std::launch::async, [&] { return b.node.answer(30); });
    test::waitListening(portB, listenTries);
    const std::uint64_t t0 = monotonicMs();
    static_cast<void>(a.node.call(a.node.peerAddress())); // the caller checks the arrival
    answered.get();
    return secondsSince(t0);
}

// One way of pairing two mailers: its time, or -1 when the files did not arrive.
struct Pairing {
    const char* name;
    double (*run)(const test::TempDir& dir);
    bool needsPeer; // runs only where the peer program is installed
};

// runs rounds, each running every pairing once in turn, each in a fresh directory; the times
// of each pairing.
inline std::vector<std::vector<double>> rounds(int runs, bool peer, const char* dirPrefix,
                                               const std::vector<Pairing>& pairings) {
    std::vector<std::vector<double>> times(pairings.size());
    for (int r = 0; r < runs; ++r)
        for (std::size_t i = 0; i < pairings.size(); ++i) {
            if (pairings[i].needsPeer && !peer) continue;
            test::TempDir d(dirPrefix);
            times[i].push_back(pairings[i].run(d));
        }
    return times;
}

// A line a pairing that has times: its median, and its ratio to the first pairing's median
// (named base) when that one ran.
inline void printMedians(const std::vector<Pairing>& pairings,
                         const std::vector<std::vector<double>>& times, const char* base) {
    int width = 0;
    for (const Pairing& p : pairings)
        width = std::max(width, static_cast<int>(std::strlen(p.name)) + 2);
    const double first = times.empty() ? 0 : median(times[0]);
    for (std::size_t i = 0; i < pairings.size(); ++i) {
        if (times[i].empty()) continue;
        const double m = median(times[i]);
        if (first > 0)
            std::printf("  %-*s %7.3f   x%.2f of %s\n", width, pairings[i].name, m, m / first,
                        base);
        else
            std::printf("  %-*s %7.3f\n", width, pairings[i].name, m);
    }
}

} // namespace kolok::bench
