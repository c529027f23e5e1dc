// EMSI handshake latency on loopback TCP, against ifcico in the same run: TCP connect to the
// end of the handshake for ifcico calling ifcico (seen through a relay: until the caller's
// first Zmodem text "rz"), for us calling ifcico, for ifcico calling us, and for us calling
// ourselves. Prints medians in milliseconds and the ratios to ifcico-to-ifcico.
//
//   bench_emsi_handshake [runs]     (default 5; needs /usr/lib/ifmail/ifcico and socat)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "platform/clock.h"
#include "session/emsi.h"
#include "tests/session/socket_device.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "ui/session_view.h"

using namespace kolok;
using namespace std::chrono_literals;

namespace {

struct NullLog : Log {
    int post(std::string) override { return 0; }
};

struct Systems : IdentSystems {
    NodePolicy policy;
    QueueEntry makeEntry(const FIDOAddress& a) override {
        return QueueEntry{NodeConfig(a, policy)};
    }
    BusyClaim claimBusy(FIDOAddress& a) override {
        a.busyHeld = true;
        return BusyClaim::Claimed;
    }
    void releaseBusy(FIDOAddress& a) override { a.busyHeld = false; }
    void scanEntry(QueueEntry&) override {}
};

std::string script() {
    return test::sourcePath("tests/integration/ifcico_peer.sh");
}

void peerConfig(const std::string& dir, const std::string& address) {
    test::ProgramRun run;
    run.path = "/bin/bash";
    run.args = {script(), "config", dir, address};
    test::runProgram(run);
}

test::ProgramRun peerRun(std::vector<std::string> args) {
    test::ProgramRun run;
    run.path = "/bin/bash";
    run.args = std::move(args);
    run.env = {"IFCICO_LIMIT=20"};
    run.timeout = 25000ms;
    return run;
}

// Our handshake on a connected socket; true when it completed.
bool ours(int fd, const FIDOAddress& own, const FIDOAddress* called) {
    test::SocketDevice device(fd);
    MTask task(true);
    NullLog log;
    ModemSettings ms;
    ms.HardFlow = false;
    Modem modem(device, ms, task, log);
    SessionView view;
    Systems systems;
    EmsiOptions o;
    o.Address = {own};
    o.System = "bench";
    o.WaitMailer = 20000;
    o.specialDay = [] { return std::string(); };
    Emsi emsi(modem, log, view, systems, o);
    HandshakeResult r;
    QueueEntry entry{NodeConfig(called ? *called : own, systems.policy)};
    const EmsiResult rc = emsi.emsiHandshake(r, called ? &entry : nullptr, 0x303);
    emsi.ident().dropList(r.addresses);
    return rc == EmsiResult::Done;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ifcico calls ifcico through a relay; ms from the accept to the caller's "rz".
double ifcicoToIfcico(test::TempDir& dir) {
    int port = test::freeLoopbackPort();
    test::BackgroundProgram answer(peerRun({script(), "answer", dir / "a", std::to_string(port)}));
    for (int i = 0; i < 100; ++i) { // wait for the listener without connecting to it
        test::ProgramRun p;
        p.path = "/bin/grep";
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", port);
        p.args = {"-q", std::string(": 0100007F:") + hex + " 00000000:0000 0A", "/proc/net/tcp"};
        if (test::runProgram(p).exitCode == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    test::Listener relay;
    test::BackgroundProgram call(
        peerRun({script(), "call", dir / "c", std::to_string(relay.port()), "2:5020/2"}));
    int in = relay.accept(10000);
    std::uint64_t t0 = monotonicMs();
    int out = test::connectLoopback(port, 5000);
    if (in < 0 || out < 0) return -1;
    std::string fromCaller;
    double result = -1;
    std::uint64_t end = t0 + 15000;
    while (monotonicMs() < end) {
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        char buf[4096];
        if (p[0].revents) {
            long n = ::read(in, buf, sizeof buf);
            if (n <= 0) break;
            fromCaller.append(buf, static_cast<std::size_t>(n));
            if (::write(out, buf, static_cast<std::size_t>(n)) < 0) break;
            if (result < 0 && fromCaller.find("rz\r") != std::string::npos) {
                result = static_cast<double>(monotonicMs() - t0);
                break;
            }
        }
        if (p[1].revents) {
            long n = ::read(out, buf, sizeof buf);
            if (n <= 0 || ::write(in, buf, static_cast<std::size_t>(n)) < 0) break;
        }
    }
    ::close(in);
    ::close(out);
    call.wait(10000ms); // both end by themselves once the line is gone
    answer.wait(10000ms);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (::access("/usr/lib/ifmail/ifcico", X_OK) != 0) {
        std::printf("ifcico not installed\n");
        return 0;
    }
    test::TempDir dir("emsibench");
    peerConfig(dir / "a", "2:5020/2@fidonet");
    peerConfig(dir / "c", "2:5020/1@fidonet");
    const FIDOAddress a(2, 5020, 2), c(2, 5020, 1);
    std::vector<double> ii, oi, io, oo;
    for (int r = 0; r < runs; ++r) {
        ii.push_back(ifcicoToIfcico(dir));
        { // we call ifcico
            int port = test::freeLoopbackPort();
            test::BackgroundProgram answer(
                peerRun({script(), "answer", dir / "a", std::to_string(port)}));
            int fd = test::connectLoopback(port, 10000);
            std::uint64_t t0 = monotonicMs();
            if (fd >= 0 && ours(fd, c, &a)) oi.push_back(static_cast<double>(monotonicMs() - t0));
            answer.wait(10000ms);
        }
        { // ifcico calls us
            test::Listener l;
            test::BackgroundProgram call(
                peerRun({script(), "call", dir / "c", std::to_string(l.port()), "2:5020/2"}));
            int fd = l.accept(10000);
            std::uint64_t t0 = monotonicMs();
            if (fd >= 0 && ours(fd, a, nullptr))
                io.push_back(static_cast<double>(monotonicMs() - t0));
            call.wait(10000ms);
        }
        { // we call ourselves
            test::Listener l;
            std::uint64_t t0 = monotonicMs();
            auto answering = std::async(std::launch::async, [&] {
                int fd = l.accept(10000);
                return fd >= 0 && ours(fd, a, nullptr);
            });
            int fd = test::connectLoopback(l.port(), 5000);
            const bool done = fd >= 0 && ours(fd, c, &a);
            if (answering.get() && done) oo.push_back(static_cast<double>(monotonicMs() - t0));
        }
    }
    double base = median(ii);
    auto line = [&](const char* what, const std::vector<double>& v) {
        double m = median(v);
        std::printf("%-36s %3zu/%d ok  median %7.1f ms  ratio %.2f\n", what, v.size(), runs, m,
                    base > 0 ? m / base : 0.0);
    };
    line("ifcico calls ifcico (to its \"rz\")", ii);
    line("we call ifcico", oi);
    line("ifcico calls us", io);
    line("we call ourselves", oo);
    return 0;
}
