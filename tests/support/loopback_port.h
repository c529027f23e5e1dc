// A loopback TCP port that was free a moment ago: nothing listens on it once this returns, so
// it serves both as a port to listen on and as a port where a call finds no one.
//
// A program started later listens on it, so nobody else may take it meanwhile: it is chosen
// below the system's ephemeral ports (where outgoing connections and listeners on port 0 get
// theirs) and held for the life of this process by a lock on a file named after it, which the
// other test programs (tests/ui/screen_tmux.py, tests/integration/ifcico_peer.sh) respect too.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"

namespace kolok::test {

inline std::uint16_t freeLoopbackPort() {
    static std::mutex mutex;
    static std::vector<int> held; // lock descriptors, kept open until the process ends
    static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
    const std::lock_guard lock(mutex);

    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &low) != 1) low = 32768;
        std::fclose(f);
    }
    constexpr unsigned kFirst = 20000;
    if (low > kFirst + 1000) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kolok-test-ports";
        ::mkdir(dir.c_str(), 0777);
        for (int tries = 0; tries < 2000; ++tries) {
            const auto port = static_cast<std::uint16_t>(kFirst + next++ % (low - kFirst));
            const std::string path = dir + "/" + std::to_string(port);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0) break;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !TcpSocket::listenLoopback(port).valid()) {
                ::close(fd);
                continue;
            }
            held.push_back(fd);
            return port;
        }
    }
    TcpSocket s = TcpSocket::listenLoopback(0);
    return s.localPort();
}

} // namespace kolok::test
