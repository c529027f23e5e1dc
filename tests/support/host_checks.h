// Facts about the test host that several tests ask for.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace kolok::test {

// True when an IPv6 socket can be bound to ::1 (the IPv6 cases skip otherwise).
inline bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The "N -> target" lines of `ls -l /proc/self/fd` as N -> target.
inline std::map<int, std::string> descriptors(const std::string& listing) {
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::size_t start = line.rfind(' ', arrow - 1);
        fds[std::stoi(line.substr(start + 1, arrow - start - 1))] = line.substr(arrow + 4);
    }
    return fds;
}

// Something listens on 127.0.0.1:port (seen in the kernel's table, without connecting to it).
inline bool listening(int port) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);)
        if (line.find(want) != std::string::npos) return true;
    return false;
}

// Waits for a listener on 127.0.0.1:port, looking every 10 ms at most tries times.
inline void waitListening(int port, int tries) {
    for (int i = 0; i < tries && !listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace kolok::test
