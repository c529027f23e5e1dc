// A LineDevice over a connected loopback TCP socket, for running the real Modem against a peer
// mailer: the carrier is up while the connection is. Reads wait about 0.11 s, like the others.
// Every byte read is kept (received()) so a test can save what the peer sent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/line_device.h"

namespace kolok::test {

class SocketDevice : public LineDevice {
  public:
    explicit SocketDevice(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~SocketDevice() override { close(); }

    int open() override { return fd_ >= 0 ? 0 : EBADF; }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool isOpen() const override { return fd_ >= 0; }
    long read(std::uint8_t* buffer, std::size_t size) override {
        if (fd_ < 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 110) <= 0) return 0;
        long n = ::recv(fd_, buffer, size, 0);
        if (n == 0) {
            up_ = false;
            return 0;
        }
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        std::lock_guard<std::mutex> g(m_);
        received_.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        return n;
    }
    long write(const std::uint8_t* data, std::size_t size) override {
        if (fd_ < 0 || !up_) return -1;
        long n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN) return 0;
            up_ = false;
            return -1;
        }
        return n;
    }
    LineSignals signals() override {
        LineSignals s;
        s.dcd = up_ && fd_ >= 0;
        s.cts = true;
        s.dtr = s.rts = true;
        return s;
    }
    void setDtr(bool on) override {
        if (!on) {
            up_ = false;
            close();
        }
    }
    void setRts(bool) override {}
    void setBreak(bool) override {}
    void setFlow(bool, bool) override {}
    long inputCount() override {
        int n = 0;
        return fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
    }
    long outputCount() override { return 0; }
    void purgeInput() override {}
    void purgeOutput() override {}
    int setBitRate(std::uint32_t) override { return 0; }
    int descriptor() const override { return fd_; }
    std::string name() const override { return "tcp"; }

    std::string received() {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }

  private:
    int fd_;
    bool up_ = true;
    std::mutex m_;
    std::string received_;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // The accepted connection, or -1 after ms milliseconds.
    int accept(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Connects to 127.0.0.1:port, retrying until ms milliseconds have passed; -1 when it failed.
inline int connectLoopback(int port, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A free ephemeral port on 127.0.0.1 (bound and released; the caller binds it again soon).
inline int freeLoopbackPort() {
    Listener l;
    return l.port();
}

} // namespace kolok::test
