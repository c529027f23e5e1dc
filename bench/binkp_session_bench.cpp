// binkp sessions on loopback against binkd in the same run: binkd calling binkd, us calling
// binkd, binkd calling us, and us calling ourselves (two session drivers in this process, each
// on its own virtual modem). Each time runs from the start of the call to the end of both
// sides. First with one big file (10 MB by default), then with one file of 1 KB, where the
// time is mostly the handshake up to the first file and the end of the session. Our side
// hangs up without the 0.1 s pause of the tests' modem settings. Prints medians
// in seconds and the ratios to binkd-to-binkd; the pairings take turns in every round.
//
//   bench_binkp_session [runs [size]]   (default 5 runs, 10,000,000 bytes; the binkd pairings
//                                        need /usr/sbin/binkd)
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench/session_rounds.h"
#include "platform/clock.h"
#include "tests/session/session_test_node.h"
#include "tests/support/binkd.h"
#include "tests/support/host_checks.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t fileSize = 10 * 1000 * 1000;
const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);

// The file to send; its path as a file list line.
std::string bigFile(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bench::randomContent(fileSize);
    return path + "\n";
}

// One of our mailers on its own virtual modem, calling its peer with binkp.
struct Ours : bench::OurNode {
    Ours(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer, int port,
         int peerPort)
        : OurNode(root, own, peer, port, peerPort, true, settings()) {}
    // The tests' virtual modem settings, but the hang-up without its 0.1 s pause: binkd just
    // closes the socket.
    static ModemSettings settings() {
        ModemSettings m = test::vmodemSettings();
        m.OffHook = "v^ATH0|";
        return m;
    }
};

// The time, or -1 when the file did not arrive whole below dir.
double checked(double t, const std::string& dir) {
    if (fs::exists(dir))
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.file_size() == fileSize &&
                e.path().parent_path().filename() != "Temp" &&
                e.path().parent_path().filename() != "tmp")
                return t;
    std::fprintf(stderr, "the file did not arrive in %s\n", dir.c_str());
    return -1;
}

double binkdToBinkd(const test::TempDir& dir) {
    const int port = test::freeLoopbackPort(), callerPort = test::freeLoopbackPort();
    const test::TempDir& a = dir;
    test::TempDir c("kolok-bbc");
    test::writeBinkdConfig(a, static_cast<std::uint16_t>(port),
                           static_cast<std::uint16_t>(callerPort), "-");
    test::writeBinkdConfig(c, static_cast<std::uint16_t>(callerPort),
                           static_cast<std::uint16_t>(port), "-", "", "2:5020/1", "2:5020/2");
    std::ofstream(c / "outbound/139c0002.flo") << bigFile(c / "big.bin");
    test::BackgroundProgram answer(test::binkdServer(a, 60s));
    test::waitListening(port, 300);
    const std::uint64_t t0 = monotonicMs();
    test::runProgram(test::binkdPoll(c, 60s, "2:5020/2"));
    const double t = bench::secondsSince(t0);
    answer.kill(SIGTERM);
    answer.wait(10000ms);
    return checked(t, a / "in-ns");
}

double oursToBinkd(const test::TempDir& dir) {
    const int port = test::freeLoopbackPort();
    test::writeBinkdConfig(dir, static_cast<std::uint16_t>(port), 1, "-");
    test::BackgroundProgram answer(test::binkdServer(dir, 60s));
    test::waitListening(port, 300);
    test::TempDir usDir("kolok-bbu");
    Ours us(usDir.str(), kA, kB, 0, port);
    bench::queueFiles(us.node, bigFile(usDir / "big.bin"));
    const std::uint64_t t0 = monotonicMs();
    static_cast<void>(us.node.call(kB)); // the arrival is checked below
    const double t = bench::secondsSince(t0);
    answer.kill(SIGTERM);
    answer.wait(10000ms);
    return checked(t, dir / "in-ns");
}

double binkdToOurs(const test::TempDir& dir) {
    const int port = test::freeLoopbackPort(), callerPort = test::freeLoopbackPort();
    test::writeBinkdConfig(dir, static_cast<std::uint16_t>(callerPort),
                           static_cast<std::uint16_t>(port), "-", "", "2:5020/1", "2:5020/2");
    std::ofstream(dir / "outbound/139c0002.flo") << bigFile(dir / "big.bin");
    test::TempDir usDir("kolok-bbu");
    Ours us(usDir.str(), kB, kA, port, 1);
    auto answered = std::async(std::launch::async, [&] { return us.node.answer(30); });
    test::waitListening(port, 300);
    const std::uint64_t t0 = monotonicMs();
    test::runProgram(test::binkdPoll(dir, 60s, "2:5020/2"));
    answered.get();
    return checked(bench::secondsSince(t0), usDir / "in");
}

double oursToOurs(const test::TempDir& dir) {
    const int portA = test::freeLoopbackPort(), portB = test::freeLoopbackPort();
    Ours b(dir / "b", kB, kA, portB, portA);
    Ours a(dir / "a", kA, kB, portA, portB);
    bench::queueFiles(a.node, bigFile(dir / "a/big.bin"));
    return checked(bench::oursCallOurs(a, b, portB, 300), dir / "b/in");
}

void series(int runs, bool peer) {
    const std::vector<bench::Pairing> pairings = {
        {"binkd -> binkd", binkdToBinkd, true},
        {"ours -> binkd", oursToBinkd, true},
        {"binkd -> ours", binkdToOurs, true},
        {"ours -> ours", oursToOurs, false},
    };
    const auto times = bench::rounds(runs, peer, "kolok-bb", pairings);
    std::printf("one binkp session moving one file of %zu bytes, median of %d runs (seconds)\n",
                fileSize, runs);
    bench::printMedians(pairings, times, "binkd->binkd");
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) fileSize = static_cast<std::size_t>(std::max(1L, std::atol(argv[2])));
    const bool peer = test::binkdInstalled();
    const std::size_t big = fileSize;
    series(runs, peer);
    fileSize = 1000; // the handshake up to the first file, and the end
    series(runs, peer);
    fileSize = big;
    return 0;
}
