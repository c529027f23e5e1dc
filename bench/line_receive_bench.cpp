// The receive path of the line: 100 MB through a pair of virtual modems on loopback, read byte by
// byte with getByte, next to a plain TCP copy over loopback in the same run (the same buffer
// size, every byte touched). Prints MB/s and device reads (one system call each) per MB.
//
//     bench_line_receive [megabytes]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "line/vmodem.h"

using namespace kolok;

namespace {

class QuietLog : public Log {
  public:
    int post(std::string) override { return 0; }
};

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<std::uint8_t> block() {
    std::vector<std::uint8_t> b(65536);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 31);
    return b;
}

struct Result {
    double mbps;
    double readsPerMb;
    unsigned sum;
};

Result plainTcp(std::size_t total) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(l, nullptr, nullptr);
    auto data = block();
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t at = sent % data.size();
            ssize_t n = ::send(c, data.data() + at, std::min(data.size() - at, total - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::vector<std::uint8_t> buf(Modem::kReceiveSize);
    std::size_t got = 0, reads = 0;
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < total) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        ++reads;
        for (ssize_t i = 0; i < n; ++i)
            sum += buf[static_cast<std::size_t>(i)];
        got += static_cast<std::size_t>(n);
    }
    double t = seconds(t0);
    writer.join();
    ::close(c);
    ::close(s);
    ::close(l);
    const double mb = static_cast<double>(total) / 1e6;
    return {mb / t, static_cast<double>(reads) / mb, sum};
}

Result virtualModems(std::size_t total) {
    QuietLog log;
    MTask task(true);
    ModemSettings s;
    s.DialPref = "ATD";
    s.Carrier = 10;
    VirtualModem da("tcp:127.0.0.1:0"), db("tcp:127.0.0.1:0");
    Modem a(da, s, task, log), b(db, s, task, log);
    std::optional<ConnectResult> dialled, answered;
    std::thread caller([&] {
        dialled = a.dial(false, 0, "", "", "127.0.0.1:" + std::to_string(db.listenPort()));
    });
    for (int i = 0; i < 10 && !answered; ++i)
        if (b.readResponse(1000).find("RING") != std::string::npos) answered = b.answer();
    caller.join();
    if (dialled != ConnectResult::Connected || answered != ConnectResult::Connected) {
        std::fprintf(stderr, "no connection (%d, %d)\n", dialled ? static_cast<int>(*dialled) : -1,
                     answered ? static_cast<int>(*answered) : -1);
        std::exit(1);
    }
    auto data = block();
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t at = sent % data.size();
            long n = da.write(data.data() + at, std::min(data.size() - at, total - sent));
            if (n < 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    const auto before = b.readStats();
    std::size_t got = 0;
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < total) {
        int c = b.getByte();
        if (c < 0) {
            if (!b.carrier()) break;
            continue;
        }
        sum += static_cast<unsigned>(c);
        ++got;
    }
    double t = seconds(t0);
    writer.join();
    const auto after = b.readStats();
    const double mb = static_cast<double>(total) / 1e6;
    const double reads =
        static_cast<double>((after.reads + after.empty) - (before.reads + before.empty));
    return {mb / t, reads / mb, sum};
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::size_t total = mb * 1000000;
    Result tcp = plainTcp(total);
    Result vm = virtualModems(total);
    std::printf("%zu MB received on loopback\n", mb);
    std::printf("  plain TCP copy (recv %zu bytes):   %8.1f MB/s  %7.1f reads/MB\n",
                Modem::kReceiveSize, tcp.mbps, tcp.readsPerMb);
    std::printf("  virtual modems, Modem::getByte:   %8.1f MB/s  %7.1f reads/MB\n", vm.mbps,
                vm.readsPerMb);
    std::printf("  ratio getByte / plain:            %8.2f\n", vm.mbps / tcp.mbps);
    if (tcp.sum != vm.sum) std::printf("  checksums differ!\n");
    return tcp.sum == vm.sum ? 0 : 1;
}
