// Small loopback TCP helpers for tools and tests that move bytes between sockets themselves
// (the fault relay): an owning socket, listening, accepting and connecting on 127.0.0.1, and
// non-blocking receive and send that tell "nothing now" from "closed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kolok {

class TcpSocket {
  public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    TcpSocket(TcpSocket&&) noexcept = default;
    TcpSocket& operator=(TcpSocket&&) noexcept = default;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    int release() { return fd_.release(); }
    void close() { fd_.reset(); }

    // Listens on 127.0.0.1:port (0: a free port); invalid on failure (errno tells why).
    static TcpSocket listenLoopback(std::uint16_t port);
    // Connects to 127.0.0.1:port, waiting at most timeoutMs; invalid on failure.
    static TcpSocket connectLoopback(std::uint16_t port, int timeoutMs);
    // The next waiting connection of a listening socket, non-blocking; invalid when none.
    TcpSocket accept() const;

    // The local port (of a listening socket, the one it took).
    std::uint16_t localPort() const;

    // Non-blocking I/O: count moved (> 0), 0 when nothing can move now, -1 when the
    // connection is closed or broken.
    long receive(std::uint8_t* buffer, std::size_t size) const;
    long send(const std::uint8_t* data, std::size_t size) const;
    // Ends the sending direction (the peer reads end of stream).
    void shutdownSend() const;

  private:
    UniqueFd fd_;
};

// Waits for readiness: each entry's wantRead/wantWrite are asked, canRead/canWrite/failed/hungUp
// are answered (failed: an error; hungUp: the peer closed both directions). Returns the count
// ready, 0 on time-out, -1 on error.
struct SocketWait {
    int fd = -1;
    bool wantRead = false, wantWrite = false;
    bool canRead = false, canWrite = false, failed = false, hungUp = false;
};
int waitSockets(std::vector<SocketWait>& entries, int timeoutMs);

// One address a name resolved to, as the socket calls take it.
struct SocketAddress {
    int family = 0;
    std::vector<std::uint8_t> bytes; // a sockaddr_in or sockaddr_in6
};

// Resolves host and port with getaddrinfo, both families, without blocking its caller: an IP
// literal at once, a name in a thread of its own whose answer is collected by poll(). A
// resolution given up on (destroyed) lets the thread end by itself.
class Resolution {
  public:
    enum class Status { Pending, Done, Failed };
    Resolution() = default;
    Resolution(const std::string& host, std::uint16_t port, bool passive = false);
    ~Resolution();
    Resolution(Resolution&&) noexcept;
    Resolution& operator=(Resolution&&) noexcept;

    // Done: addresses() holds them in the resolver's order.
    Status poll();
    const std::vector<SocketAddress>& addresses() const { return addresses_; }
    // A descriptor that becomes readable when the answer comes (-1 when there is none to wait).
    int waitDescriptor() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Status status_ = Status::Failed;
    std::vector<SocketAddress> addresses_;
};

// A non-blocking stream socket connecting to a; invalid on an immediate failure. inProgress is
// set while the connection is still being made.
UniqueFd connectTo(const SocketAddress& a, bool& inProgress, bool closeOnExec);

// Bytes written to a descriptor that have not left yet: for a socket those not sent
// (SIOCOUTQNSD; what is sent but not yet acknowledged is not waited for), for a tty or another
// socket its output queue (TIOCOUTQ). 0 when the count cannot be had.
long unsentBytes(int fd);

} // namespace kolok
