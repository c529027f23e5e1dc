// Answer latency on loopback, against ifcico in the same run: from the moment a caller's
// connection arrives to the first Zmodem header of the session, for ifcico answering ifcico and
// for our mailer answering ifcico while it waits in its main loop (the kolok!2 program on its
// virtual modem). Both are seen through the same relay. Also prints the resident size of the
// waiting mailer.
//
//   bench_answer_latency [runs]     (default 7; needs /usr/lib/ifmail/ifcico and socat)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/waiting_mailer.h"
#include "platform/clock.h"
#include "tests/session/socket_device.h"
#include "tests/support/host_checks.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace std::chrono_literals;

namespace {

std::string script() {
    return test::sourcePath("tests/integration/ifcico_peer.sh");
}

test::ProgramRun peerRun(std::vector<std::string> args) {
    test::ProgramRun run;
    run.path = "/bin/bash";
    run.args = std::move(args);
    run.env = {"IFCICO_LIMIT=20"};
    run.timeout = 25000ms;
    return run;
}

// Resident kB of a process (VmRSS), 0 when it cannot be read.
long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// ifcico calls the relay, the relay the answerer at port; ms from the caller's connection to
// the first Zmodem header ("**" ZDLE "B") in either direction; -1 when none came.
double relayed(const test::TempDir& dir, int port) {
    test::Listener relay;
    test::BackgroundProgram call(
        peerRun({script(), "call", dir / "c", std::to_string(relay.port()), "2:5020/2"}));
    int in = relay.accept(10000);
    const std::uint64_t t0 = monotonicMs();
    int out = in >= 0 ? test::connectLoopback(port, 5000) : -1;
    double result = -1;
    std::string seen[2];
    const std::string header = "**\x18"
                               "B";
    const std::uint64_t end = t0 + 15000;
    while (in >= 0 && out >= 0 && monotonicMs() < end && result < 0) {
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        bool broken = false;
        for (int side = 0; side < 2 && !broken; ++side) {
            if (!p[side].revents) continue;
            char buf[4096];
            const long n = ::read(side == 0 ? in : out, buf, sizeof buf);
            if (n <= 0 || ::write(side == 0 ? out : in, buf, static_cast<std::size_t>(n)) < 0) {
                broken = true;
                break;
            }
            seen[side].append(buf, static_cast<std::size_t>(n));
            // A header counts only after the answerer's EMSI_DAT: this session's, not a
            // remainder of the one before.
            if (seen[1].find("EMSI_DAT") != std::string::npos &&
                seen[side].find(header, side == 1 ? seen[1].find("EMSI_DAT") : 0) !=
                    std::string::npos)
                result = static_cast<double>(monotonicMs() - t0);
        }
        if (broken) break;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    call.wait(10000ms);
    return result;
}

double ifcicoAnswers(const test::TempDir& dir) {
    const int port = test::freeLoopbackPort();
    test::BackgroundProgram answer(peerRun({script(), "answer", dir / "a", std::to_string(port)}));
    test::waitListening(port, 500);
    const double t = relayed(dir, port);
    answer.wait(10000ms);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (::access("/usr/lib/ifmail/ifcico", X_OK) != 0) {
        std::printf("ifcico not installed\n");
        return 0;
    }
    test::TempDir dir("answerbench");
    test::runProgram(peerRun({script(), "config", dir / "a", "2:5020/2@fidonet"}));
    test::runProgram(peerRun({script(), "config", dir / "c", "2:5020/1@fidonet"}));
    const int port = test::freeLoopbackPort();
    bench::writeWaitingMailer(dir, port);
    test::BackgroundProgram us(bench::waitingMailerRun(dir, 600s));
    test::waitListening(port, 500);
    std::this_thread::sleep_for(500ms); // settled in its main loop
    const long waitingKb = residentKb(us.pid());

    std::vector<double> ii, io;
    for (int r = 0; r < runs; ++r) {
        ii.push_back(ifcicoAnswers(dir));
        io.push_back(relayed(dir, port));
        std::this_thread::sleep_for(1500ms); // ours back in its main loop after the session
    }
    const long afterKb = residentKb(us.pid());
    if (std::getenv("KOLOK_BENCH_RUNS")) { // every run, for a look at the spread
        for (double t : ii)
            std::printf("%.0f ", t);
        std::printf("(ifcico)\n");
        for (double t : io)
            std::printf("%.0f ", t);
        std::printf("(kolok!2)\n");
    }
    us.kill(SIGTERM);
    us.wait(10000ms);

    auto median = [](std::vector<double> v) {
        v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double base = median(ii), ours = median(io);
    std::printf("ifcico answers ifcico       median %7.1f ms\n", base);
    std::printf("kolok!2 (waiting) answers   median %7.1f ms  ratio %.2f\n", ours,
                base > 0 ? ours / base : 0.0);
    std::printf("kolok!2 resident while waiting: %ld kB at start, %ld kB after %d sessions\n",
                waitingKb, afterKb, runs);
    return 0;
}
