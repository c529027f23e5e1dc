#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kolok {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

TcpSocket TcpSocket::listenLoopback(std::uint16_t port) {
    TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd(), 16) != 0)
        s.close();
    return s;
}

TcpSocket TcpSocket::connectLoopback(std::uint16_t port, int timeoutMs) {
    TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    sockaddr_in a = loopback(port);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            s.close();
            return s;
        }
        pollfd p{s.fd(), POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, timeoutMs) <= 0 ||
            ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            if (err) errno = err;
            s.close();
            return s;
        }
    }
    noDelay(s.fd());
    return s;
}

TcpSocket TcpSocket::accept() const {
    TcpSocket s(::accept4(fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (s.valid()) noDelay(s.fd());
    return s;
}

std::uint16_t TcpSocket::localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

long TcpSocket::receive(std::uint8_t* buffer, std::size_t size) const {
    long n = ::recv(fd(), buffer, size, 0);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

long TcpSocket::send(const std::uint8_t* data, std::size_t size) const {
    long n = ::send(fd(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

void TcpSocket::shutdownSend() const {
    ::shutdown(fd(), SHUT_WR);
}

int waitSockets(std::vector<SocketWait>& entries, int timeoutMs) {
    std::vector<pollfd> p;
    p.reserve(entries.size());
    for (const SocketWait& e : entries)
        p.push_back(
            {e.fd, static_cast<short>((e.wantRead ? POLLIN : 0) | (e.wantWrite ? POLLOUT : 0)), 0});
    int n = ::poll(p.data(), p.size(), timeoutMs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].canRead = n > 0 && (p[i].revents & (POLLIN | POLLHUP));
        entries[i].canWrite = n > 0 && (p[i].revents & POLLOUT);
        entries[i].failed = n > 0 && (p[i].revents & (POLLERR | POLLNVAL));
        entries[i].hungUp = n > 0 && (p[i].revents & POLLHUP);
    }
    if (n < 0 && errno == EINTR) return 0;
    return n;
}

namespace {

std::vector<SocketAddress> lookUp(const std::string& host, std::uint16_t port, int flags,
                                  int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> out;
    error = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (error != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        SocketAddress s;
        s.family = a->ai_family;
        const auto* p = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
        s.bytes.assign(p, p + a->ai_addrlen);
        out.push_back(std::move(s));
    }
    ::freeaddrinfo(list);
    return out;
}

} // namespace

struct Resolution::Shared {
    std::mutex mutex;
    bool done = false;
    std::vector<SocketAddress> addresses;
    UniqueFd readEnd, writeEnd; // a byte on the pipe when done
};

Resolution::Resolution(const std::string& host, std::uint16_t port, bool passive) {
    const int flags = passive ? AI_PASSIVE : 0;
    int error = 0;
    addresses_ = lookUp(host, port, flags | AI_NUMERICHOST, error);
    if (error == 0) {
        status_ = addresses_.empty() ? Status::Failed : Status::Done;
        return;
    }
    auto shared = std::make_shared<Shared>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    shared->readEnd.reset(fds[0]);
    shared->writeEnd.reset(fds[1]);
    try {
        std::thread([shared, host, port, flags] {
            int err = 0;
            std::vector<SocketAddress> found = lookUp(host, port, flags, err);
            std::lock_guard lock(shared->mutex);
            shared->addresses = std::move(found);
            shared->done = true;
            const char one = 1;
            (void)!::write(shared->writeEnd.get(), &one, 1);
        }).detach();
    } catch (const std::system_error&) {
        return;
    }
    shared_ = std::move(shared);
    status_ = Status::Pending;
}

Resolution::~Resolution() = default;
Resolution::Resolution(Resolution&&) noexcept = default;
Resolution& Resolution::operator=(Resolution&&) noexcept = default;

Resolution::Status Resolution::poll() {
    if (status_ != Status::Pending) return status_;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->done) return status_;
    addresses_ = std::move(shared_->addresses);
    status_ = addresses_.empty() ? Status::Failed : Status::Done;
    return status_;
}

int Resolution::waitDescriptor() const {
    return status_ == Status::Pending && shared_ ? shared_->readEnd.get() : -1;
}

UniqueFd connectTo(const SocketAddress& a, bool& inProgress, bool closeOnExec) {
    inProgress = false;
    UniqueFd fd(
        ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | (closeOnExec ? SOCK_CLOEXEC : 0), 0));
    if (!fd) return fd;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(a.bytes.data()),
                  static_cast<socklen_t>(a.bytes.size())) != 0) {
        if (errno != EINPROGRESS) return UniqueFd();
        inProgress = true;
    }
    return fd;
}

long unsentBytes(int fd) {
    if (fd < 0) return 0;
    struct stat st {};
    const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    int n = 0;
    // A socket other than TCP has no "not sent" count: its whole queue is.
    if (socket && ::ioctl(fd, SIOCOUTQNSD, &n) == 0) return n;
    if (::ioctl(fd, TIOCOUTQ, &n) != 0) return 0;
    return n;
}

} // namespace kolok
