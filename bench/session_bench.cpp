// A whole session moving one 10 MB file on loopback, against ifcico in the same run: ifcico
// calling ifcico, us calling ifcico, ifcico calling us, and us calling ourselves (two session
// drivers in this process, each on its own virtual modem). Each time runs from the start of the
// call to the end of both sides. Prints medians in seconds and the ratios to ifcico-to-ifcico.
//
//   bench_session [runs [files size]]   (default 3 runs, 1 file of 10 MB; the ifcico pairings
//                                        need /usr/lib/ifmail/ifcico, socat)
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/host_checks.h"
#include "tests/support/ifcico.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t kFileSize = 10 * 1000 * 1000;
int kFiles = 1;
const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);

test::ProgramRun peerRun(std::vector<std::string> args) {
    return test::ifcicoScript(std::move(args), 60, 70000ms);
}

int freePort() {
    test::ProgramRun p = peerRun({"port"});
    test::ProgramResult r = test::runProgram(p);
    return std::atoi(r.out.c_str());
}

// The files to send (big.bin, or big0.bin ... with several); returns the list of their paths.
std::string bigFile(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::string data = bench::randomContent(kFileSize);
    if (kFiles == 1) {
        std::ofstream(path, std::ios::binary) << data;
        return path + "\n";
    }
    std::string list;
    const std::string stem = path.substr(0, path.size() - 4);
    for (int i = 0; i < kFiles; ++i) {
        const std::string p = stem + std::to_string(i) + ".bin";
        data[0] = static_cast<char>(i);
        std::ofstream(p, std::ios::binary) << data;
        list += p + "\n";
    }
    return list;
}

// One of our mailers on its own virtual modem, with the tests' settings.
struct Ours : bench::OurNode {
    Ours(const std::string& root, const FIDOAddress& own, const FIDOAddress& peer, int port,
         int peerPort)
        : OurNode(root, own, peer, port, peerPort, false, test::vmodemSettings()) {}
};

// The time, or -1 when the file did not arrive whole below dir.
double checked(double t, const std::string& dir) {
    int whole = 0;
    if (fs::exists(dir))
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.file_size() == kFileSize) ++whole;
    if (whole >= kFiles) return t;
    std::fprintf(stderr, "the files did not arrive in %s\n", dir.c_str());
    return -1;
}

double ifcicoToIfcico(const test::TempDir& dir) {
    test::runProgram(peerRun({"config", dir / "a", "2:5020/2@fidonet"}));
    test::runProgram(peerRun({"config", dir / "c", "2:5020/1@fidonet"}));
    std::ofstream(dir / "c/outbound/139c0002.flo") << bigFile(dir / "c/big.bin");
    const int port = freePort();
    test::BackgroundProgram answer(peerRun({"answer", dir / "a", std::to_string(port)}));
    test::waitListening(port, 200);
    const std::uint64_t t0 = monotonicMs();
    test::runProgram(peerRun({"call", dir / "c", std::to_string(port), "2:5020/2"}));
    answer.wait(30000ms);
    return checked(bench::secondsSince(t0), dir / "a");
}

double oursToIfcico(const test::TempDir& dir) {
    test::runProgram(peerRun({"config", dir / "a", "2:5020/2@fidonet"}));
    const int port = freePort();
    test::BackgroundProgram answer(peerRun({"answer", dir / "a", std::to_string(port)}));
    test::waitListening(port, 200);
    Ours us(dir / "us", kA, kB, 0, port);
    bench::queueFiles(us.node, bigFile(dir / "us/big.bin"));
    const std::uint64_t t0 = monotonicMs();
    static_cast<void>(us.node.call(kB)); // the arrival is checked below
    answer.wait(30000ms);
    return checked(bench::secondsSince(t0), dir / "a");
}

double ifcicoToOurs(const test::TempDir& dir) {
    test::runProgram(peerRun({"config", dir / "c", "2:5020/1@fidonet"}));
    std::ofstream(dir / "c/outbound/139c0002.flo") << bigFile(dir / "c/big.bin");
    const int port = freePort();
    Ours us(dir / "us", kB, kA, port, 1);
    auto answered = std::async(std::launch::async, [&] { return us.node.answer(30); });
    test::waitListening(port, 200);
    const std::uint64_t t0 = monotonicMs();
    test::runProgram(peerRun({"call", dir / "c", std::to_string(port), "2:5020/2"}));
    answered.get();
    return checked(bench::secondsSince(t0), dir / "us/in");
}

double oursToOurs(const test::TempDir& dir) {
    const int portA = freePort(), portB = freePort();
    Ours b(dir / "b", kB, kA, portB, portA);
    Ours a(dir / "a", kA, kB, portA, portB);
    bench::queueFiles(a.node, bigFile(dir / "a/big.bin"));
    return checked(bench::oursCallOurs(a, b, portB, 200), dir / "b/in");
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (argc > 3) {
        kFiles = std::max(1, std::atoi(argv[2]));
        kFileSize = static_cast<std::size_t>(std::max(1L, std::atol(argv[3])));
    }
    const bool peer = ::access("/usr/lib/ifmail/ifcico", X_OK) == 0;
    const std::vector<bench::Pairing> pairings = {
        {"ifcico -> ifcico", ifcicoToIfcico, true},
        {"ours -> ifcico", oursToIfcico, true},
        {"ifcico -> ours", ifcicoToOurs, true},
        {"ours -> ours", oursToOurs, false},
    };
    const auto times = bench::rounds(runs, peer, "kolok-bs", pairings);
    std::printf("one session moving %d file(s) of %zu bytes, median of %d runs (seconds)\n", kFiles,
                kFileSize, runs);
    bench::printMedians(pairings, times, "ifcico<->ifcico");
    return 0;
}
