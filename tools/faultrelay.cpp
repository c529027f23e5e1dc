// faultrelay: the fault-injecting loopback relay for scripts.
//
//   faultrelay --target PORT [--listen PORT] [--seed N] [--time SECONDS] [FAULT=VALUE ...]
//
// Faults (each for both directions, or with "up." for caller -> target only, "down." for
// target -> caller only): flip=RATE drop=RATE dup=RATE stall=RATE stall-ms=MS rate=BYTES/S
// cut-after=BYTES cut=RATE. Rates are chances per byte (0.0001 ...).
//
// Prints "port N" on standard output once it listens, runs until standard input ends (or for
// --time seconds), then prints its statistics to standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "tests/support/fault_relay.h"

using kolok::test::FaultProfile;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: faultrelay --target PORT [--listen PORT] [--seed N] [--time SECONDS]\n"
                 "       [[up.|down.]flip|drop|dup|stall|stall-ms|rate|cut-after|cut=VALUE ...]\n");
    return 2;
}

bool number(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

bool setFault(FaultProfile& p, const std::string& name, double v) {
    if (name == "flip")
        p.flipRate = v;
    else if (name == "drop")
        p.dropRate = v;
    else if (name == "dup")
        p.duplicateRate = v;
    else if (name == "stall")
        p.stallRate = v;
    else if (name == "stall-ms")
        p.stallMs = static_cast<std::uint32_t>(v);
    else if (name == "rate")
        p.bytesPerSecond = static_cast<std::uint64_t>(v);
    else if (name == "cut-after")
        p.cutAfter = static_cast<std::uint64_t>(v);
    else if (name == "cut")
        p.cutRate = v;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    kolok::test::FaultRelayOptions o;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        double v = 0;
        if ((a == "--target" || a == "--listen" || a == "--seed" || a == "--time") &&
            i + 1 < argc) {
            if (!number(argv[++i], v)) return usage();
            if (a == "--target")
                o.targetPort = static_cast<std::uint16_t>(v);
            else if (a == "--listen")
                o.listenPort = static_cast<std::uint16_t>(v);
            else if (a == "--seed")
                o.seed = static_cast<std::uint64_t>(v);
            else
                seconds = v;
            continue;
        }
        std::size_t eq = a.find('=');
        if (eq == std::string::npos || !number(a.c_str() + eq + 1, v)) return usage();
        std::string name = a.substr(0, eq);
        bool up = true, down = true;
        if (name.rfind("up.", 0) == 0) {
            down = false;
            name.erase(0, 3);
        } else if (name.rfind("down.", 0) == 0) {
            up = false;
            name.erase(0, 5);
        }
        if ((up && !setFault(o.toTarget, name, v)) || (down && !setFault(o.fromTarget, name, v)))
            return usage();
    }
    if (o.targetPort == 0) return usage();

    kolok::test::FaultRelay relay(o);
    if (!relay.start()) {
        std::fprintf(stderr, "faultrelay: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("port %u\n", relay.port());
    std::fflush(stdout);

    // Standard input ending (the script closing it, or ending) stops the relay.
    std::uint64_t end = seconds > 0
                            ? kolok::monotonicMs() + static_cast<std::uint64_t>(seconds * 1000)
                            : UINT64_MAX;
    std::vector<kolok::SocketWait> in{{STDIN_FILENO, true, false}};
    char buffer[256];
    while (kolok::monotonicMs() < end) {
        if (kolok::waitSockets(in, 100) > 0 && (in[0].canRead || in[0].failed || in[0].hungUp)) {
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    relay.stop();
    std::fputs(relay.stats().summary().c_str(), stderr);
    return 0;
}
