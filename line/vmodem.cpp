#include "line/vmodem.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp_socket.h"

namespace kolok {

namespace {

constexpr char kBusyMark[] = "\r\nBUSY\r\n"; // sent to a refused caller
constexpr std::size_t kBusyMarkLength = sizeof kBusyMark - 1;
constexpr std::uint32_t kReadWaitMs = 110;
constexpr std::uint32_t kAcceptEveryMs = 100;
constexpr int kSendWaitMs = 10;
constexpr std::size_t kPurgeLimit = 1 << 20;

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Acknowledges what arrived at once instead of up to 40 ms later. A peer that writes a header
// in several small pieces (ifcico) holds each piece back until the one before is acknowledged
// (Nagle), and a protocol that answers only once the whole header is in would wait for the
// delayed acknowledgement every time. The kernel leaves the mode on its own, so it is asked
// again after every read.
void quickAck(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "[HOST:]PORT" or "[V6]:PORT" -> host and port text.
bool splitAddress(const std::string& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 == text.size()) return !port.empty(); // keep the default port
        if (text[close + 1] != ':') return false;
        port = text.substr(close + 2);
        return true;
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (allDigits(text)) {
            port = text;
        } else {
            host = text;
        }
        return true;
    }
    if (text.find(':') != colon) return false; // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

bool validPort(const std::string& port, bool zeroOk) {
    if (!allDigits(port) || port.size() > 5) return false;
    long v = std::strtol(port.c_str(), nullptr, 10);
    return v <= 65535 && (zeroOk || v > 0);
}

bool validHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

addrinfo* resolve(const std::string& host, const std::string& port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return nullptr;
    return list;
}

} // namespace

namespace {

// Length of a leading "tcp:" or "telnet:" (any case), 0 without one; telnet tells which.
std::size_t schemeLength(const std::string& text, bool& telnet) {
    auto starts = [&](const char* p) {
        const std::size_t n = std::strlen(p);
        if (text.size() < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != p[i]) return false;
        return true;
    };
    telnet = starts("telnet:");
    if (telnet) return 7;
    return starts("tcp:") ? 4 : 0;
}

constexpr std::size_t kTelnetOutLimit = 65536;

} // namespace

bool VirtualModem::isAddress(const std::string& device) {
    bool telnet = false;
    return schemeLength(device, telnet) > 0;
}

VirtualModem::VirtualModem(std::string address, const Clock& clock)
    : address_(std::move(address)), clock_(&clock) {
    resetSettings();
}

VirtualModem::~VirtualModem() {
    close();
}

void VirtualModem::resetSettings() {
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
    regs_.fill(0);
    regs_[2] = '+';
    regs_[3] = 13;
    regs_[4] = 10;
    regs_[5] = 8;
    regs_[7] = 50;
    regs_[12] = 50;
}

int VirtualModem::open() {
    std::lock_guard lock(mutex_);
    if (open_) return 0;
    std::string text = address_.substr(schemeLength(address_, telnetDevice_));
    std::string host = "127.0.0.1", port;
    if (!splitAddress(text, host, port) || !validPort(port, true) || !validHost(host))
        return EINVAL;
    addrinfo* list = resolve(host, port, true);
    if (!list) return EADDRNOTAVAIL;
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = list; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            err = errno;
            continue;
        }
        int one = 1, zero = 0;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6) // "[::]" takes IPv4 callers too
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), 4) == 0) {
            listenFd_ = std::move(fd);
            break;
        }
        err = errno;
    }
    ::freeaddrinfo(list);
    if (!listenFd_) return err;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    host_ = host;
    open_ = true;
    state_ = State::Command;
    dtr_ = rts_ = true;
    toHost_.clear();
    line_.clear();
    resetSettings();
    return 0;
}

void VirtualModem::close() {
    std::lock_guard lock(mutex_);
    connFd_.reset();
    pendingFd_.reset();
    listenFd_.reset();
    state_ = State::Command;
    open_ = false;
}

bool VirtualModem::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::uint16_t VirtualModem::listenPort() const {
    std::lock_guard lock(mutex_);
    return port_;
}

int VirtualModem::descriptor() const {
    std::lock_guard lock(mutex_);
    return connFd_.get();
}

// ---- the modem's own work, done inside the device calls ----

void VirtualModem::result(const char* verbose, int numeric) {
    if (quiet_) return;
    char text[96];
    if (verbose_)
        std::snprintf(text, sizeof text, "\r\n%s\r\n", verbose);
    else
        std::snprintf(text, sizeof text, "%d\r", numeric);
    toHost_.insert(toHost_.end(), text, text + std::strlen(text));
}

void VirtualModem::connectResult() {
    char text[48];
    std::snprintf(text, sizeof text, "CONNECT %u", rate_);
    result(text, 1);
}

void VirtualModem::hangUp(bool report) {
    const bool hadCall = connFd_.valid() || state_ == State::Resolving;
    connFd_.reset();
    resolving_ = Resolution();
    dialAddrs_.clear();
    telnetOut_.clear();
    state_ = State::Command;
    plus_ = 0;
    if (report && hadCall) result("NO CARRIER", 3);
}

void VirtualModem::acceptCalls(std::uint64_t now) {
    nextAccept_ = now + kAcceptEveryMs;
    for (;;) {
        // Without SOCK_CLOEXEC: outside programs inherit the connection ("%Handle").
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK));
        if (!fd) return;
        if (connFd_.valid() || pendingFd_.valid() || !dtr_) {
            // Busy: the caller learns it and is closed.
            (void)!::send(fd.get(), kBusyMark, kBusyMarkLength, MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
        }
        noDelay(fd.get());
        pendingFd_ = std::move(fd);
        rings_ = 0;
        nextRing_ = now;
    }
}

void VirtualModem::ring(std::uint64_t now) {
    char c;
    if (::recv(pendingFd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        pendingFd_.reset(); // the caller gave up
        return;
    }
    if (now < nextRing_) return;
    if (rings_ >= kRingsBeforeGiveUp) {
        pendingFd_.reset();
        return;
    }
    result("RING", 2);
    ++rings_;
    ringLit_ = now + 1000;
    nextRing_ = now + kRingEveryMs;
    if (regs_[0] > 0 && rings_ >= regs_[0] && state_ == State::Command) answerCall();
}

void VirtualModem::answerCall() {
    if (!pendingFd_ || connFd_.valid()) {
        result("NO CARRIER", 3);
        return;
    }
    connFd_ = std::move(pendingFd_);
    telnet_ = telnetDevice_;
    goOnline(clock_->ms());
}

void VirtualModem::goOnline(std::uint64_t now) {
    noDelay(connFd_.get());
    state_ = State::Online;
    plus_ = 0;
    lastData_ = now;
    telnetOut_.clear();
    if (telnet_) {
        codec_ = TelnetCodec();
        telnetOut_ = codec_.start();
        flushTelnet();
    }
    connectResult();
}

// Sends what the telnet layer holds; false when the connection broke.
bool VirtualModem::flushTelnet() {
    if (telnet_) telnetOut_ += codec_.replies(), codec_.replies().clear();
    while (!telnetOut_.empty()) {
        ssize_t n = ::send(connFd_.get(), telnetOut_.data(), telnetOut_.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            telnetOut_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

// Connects to the next address the name resolved to; NO CARRIER when none is left.
void VirtualModem::connectNext(std::uint64_t now) {
    connFd_.reset();
    while (dialNext_ < dialAddrs_.size()) {
        bool inProgress = false;
        // Without close-on-exec: outside programs inherit the connection ("%Handle").
        UniqueFd fd = connectTo(dialAddrs_[dialNext_++], inProgress, false);
        if (!fd) continue;
        connFd_ = std::move(fd);
        state_ = inProgress ? State::Dialling : State::Checking;
        checkDeadline_ = now + kAnswerGraceMs;
        if (state_ == State::Checking && callerFirst_) goOnline(now);
        return;
    }
    dialAddrs_.clear();
    state_ = State::Command;
    result("NO CARRIER", 3);
}

void VirtualModem::service(std::uint64_t now) {
    if (!open_) return;
    if (now >= nextAccept_) acceptCalls(now);
    if (pendingFd_.valid()) ring(now);
    if (state_ == State::Resolving) {
        Resolution::Status st = resolving_.poll();
        if (st == Resolution::Status::Done) {
            dialAddrs_ = resolving_.addresses();
            dialNext_ = 0;
            resolving_ = Resolution();
            connectNext(now);
        } else if (st == Resolution::Status::Failed || now >= dialDeadline_) {
            hangUp(true); // the name did not resolve in time
        }
    }
    if (state_ == State::Dialling) {
        pollfd p{connFd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(connFd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0 && !(p.revents & (POLLERR | POLLHUP))) {
                state_ = State::Checking;
                checkDeadline_ = now + kAnswerGraceMs;
                if (callerFirst_) goOnline(now);
            } else {
                connectNext(now); // refused: the next address of the name
            }
        } else if (now >= dialDeadline_) {
            hangUp(true);
        }
    }
    if (state_ == State::Checking) {
        char peek[kBusyMarkLength];
        ssize_t n = ::recv(connFd_.get(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            connFd_.reset();
            state_ = State::Command;
            result("NO CARRIER", 3);
        } else if (n > 0 && std::memcmp(peek, kBusyMark, static_cast<std::size_t>(n)) == 0) {
            if (static_cast<std::size_t>(n) == kBusyMarkLength) {
                connFd_.reset();
                state_ = State::Command;
                result("BUSY", 7);
            } else if (now >= checkDeadline_) {
                goOnline(now); // a peer whose data only looks like the mark
            }
        } else if (n > 0 || now >= checkDeadline_) {
            goOnline(now);
        }
    }
    if (state_ == State::Online && plus_ == 3 &&
        now - plusAt_ >= static_cast<std::uint64_t>(regs_[12]) * 20) {
        state_ = State::OnlineCommand;
        plus_ = 0;
        result("OK", 0);
    }
}

int VirtualModem::pollTimeout(std::uint64_t now, std::uint64_t deadline) const {
    std::uint64_t until = deadline;
    if (pendingFd_.valid()) until = std::min(until, nextRing_);
    if (state_ == State::Checking) until = std::min(until, checkDeadline_);
    if (state_ == State::Dialling || state_ == State::Resolving)
        until = std::min(until, dialDeadline_);
    if (plus_ == 3) until = std::min(until, plusAt_ + static_cast<std::uint64_t>(regs_[12]) * 20);
    until = std::min(until, nextAccept_);
    return until > now ? static_cast<int>(until - now) : 0;
}

long VirtualModem::read(std::uint8_t* buffer, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!open_) return -1;
    const std::uint64_t deadline = clock_->ms() + kReadWaitMs;
    for (;;) {
        std::uint64_t now = clock_->ms();
        service(now);
        if (!toHost_.empty()) {
            std::size_t n = std::min(size, toHost_.size());
            std::copy_n(toHost_.begin(), n, buffer);
            toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<long>(n));
            return static_cast<long>(n);
        }
        if (state_ == State::Online) {
            ssize_t n = ::recv(connFd_.get(), buffer, size, MSG_DONTWAIT);
            if (n > 0) quickAck(connFd_.get());
            if (n > 0 && telnet_) {
                n = static_cast<ssize_t>(codec_.decode(buffer, static_cast<std::size_t>(n)));
                if (!flushTelnet()) {
                    hangUp(true);
                    continue;
                }
                if (n == 0) continue; // only telnet commands
            }
            if (n > 0) return n;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                hangUp(true); // the peer closed the connection
                continue;
            }
        }
        if (now >= deadline) return 0;
        // The listen socket, and the call being placed or the connection; a ringing call and
        // an online-command connection keep their data waiting and are looked at on time-outs.
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {listenFd_.get(), POLLIN, 0};
        if (state_ == State::Resolving)
            fds[count++] = {resolving_.waitDescriptor(), POLLIN, 0};
        else if (state_ == State::Dialling)
            fds[count++] = {connFd_.get(), POLLOUT, 0};
        else if (state_ == State::Checking || state_ == State::Online)
            fds[count++] = {connFd_.get(), POLLIN, 0};
        int r = ::poll(fds, count, pollTimeout(now, deadline));
        if (r > 0 && (fds[0].revents & POLLIN)) nextAccept_ = 0;
    }
}

long VirtualModem::write(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!open_) return -1;
    const std::uint64_t now = clock_->ms();
    if (state_ != State::Online) {
        for (std::size_t i = 0; i < size; ++i) {
            commandByte(data[i], now);
            // ATD/ATA/ATO may have gone online: the rest is data.
            if (state_ == State::Online && i + 1 < size) {
                long more = 0;
                // Not re-entrant on the mutex: send the rest directly.
                ssize_t n = 0;
                if (telnet_) {
                    TelnetCodec::encode(data + i + 1, size - i - 1, telnetOut_);
                    flushTelnet();
                    n = static_cast<ssize_t>(size - i - 1);
                } else {
                    n = ::send(connFd_.get(), data + i + 1, size - i - 1,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                if (n > 0) more = n;
                lastData_ = now;
                return static_cast<long>(i + 1) + more;
            }
        }
        return static_cast<long>(size);
    }
    ssize_t n = -1;
    if (telnet_) {
        // Encoded into the layer's queue while it is short; the socket takes it as it can.
        bool ok = flushTelnet();
        if (ok && telnetOut_.size() >= kTelnetOutLimit) {
            pollfd p{connFd_.get(), POLLOUT, 0};
            if (::poll(&p, 1, kSendWaitMs) > 0) ok = flushTelnet();
        }
        if (ok && telnetOut_.size() >= kTelnetOutLimit) return 0;
        if (ok) {
            TelnetCodec::encode(data, size, telnetOut_);
            ok = flushTelnet();
            n = static_cast<ssize_t>(size);
        }
        if (!ok) errno = EPIPE;
    } else {
        n = ::send(connFd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (!telnet_ && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{connFd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, kSendWaitMs) > 0)
            n = ::send(connFd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        hangUp(true); // the connection broke: the bytes are lost, as on a dropped line
        return static_cast<long>(size);
    }
    // The "+++" escape: guard time, three escape characters close together, guard time.
    const std::uint64_t guard = static_cast<std::uint64_t>(regs_[12]) * 20;
    const auto esc = static_cast<std::uint8_t>(regs_[2]);
    for (ssize_t i = 0; i < n; ++i) {
        if (regs_[2] <= 127 && data[i] == esc && plus_ < 3 &&
            (plus_ > 0 ? now - plusAt_ < guard : now - lastData_ >= guard)) {
            ++plus_;
            plusAt_ = now;
        } else {
            plus_ = 0;
            lastData_ = now;
        }
    }
    return n;
}

void VirtualModem::commandByte(std::uint8_t b, std::uint64_t now) {
    if (state_ == State::Resolving || state_ == State::Dialling || state_ == State::Checking) {
        hangUp(true); // a key pressed while dialling ends the call
        return;
    }
    if (echo_ && toHost_.size() < kHostQueueLimit) { // past it the echo is lost, as on overrun
        toHost_.push_back(b);
        if (b == '\r') toHost_.push_back('\n');
    }
    if (b == '\r') {
        std::string line;
        line.swap(line_);
        const bool overflow = lineOverflow_;
        lineOverflow_ = false;
        if (overflow)
            result("ERROR", 4);
        else
            execute(line, now);
    } else if (b == 8 || b == 127) {
        if (!line_.empty()) line_.pop_back();
    } else if (b != '\n') {
        if (line_.size() < kCommandLimit)
            line_ += static_cast<char>(b);
        else
            lineOverflow_ = true;
    }
}

void VirtualModem::execute(const std::string& line, std::uint64_t now) {
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) == 'A' &&
            std::toupper(static_cast<unsigned char>(line[i + 1])) == 'T') {
            at = i;
            break;
        }
    if (at == std::string::npos) return; // not a command: a modem ignores it
    const std::string cmds = line.substr(at + 2);
    std::size_t i = 0;
    auto number = [&](bool& had) {
        long v = 0;
        had = false;
        while (i < cmds.size() && std::isdigit(static_cast<unsigned char>(cmds[i]))) {
            had = true;
            v = std::min(v * 10 + (cmds[i++] - '0'), 100000L);
        }
        return v;
    };
    bool had = false;
    while (i < cmds.size()) {
        const int c = std::toupper(static_cast<unsigned char>(cmds[i++]));
        switch (c) {
        case ' ':
            break;
        case 'Z':
            number(had);
            resetSettings();
            break;
        case '&': {
            int l = i < cmds.size() ? std::toupper(static_cast<unsigned char>(cmds[i++])) : 0;
            if (!std::isalpha(l)) return result("ERROR", 4);
            number(had);
            if (l == 'F') resetSettings();
            break;
        }
        case '\\':
        case '%':
            if (i < cmds.size()) ++i;
            number(had);
            break;
        case 'E':
            echo_ = number(had) != 0;
            break;
        case 'V':
            verbose_ = number(had) != 0;
            break;
        case 'Q':
            quiet_ = number(had) != 0;
            break;
        case 'X':
        case 'M':
        case 'L':
        case 'B':
        case 'C':
        case 'N':
        case 'W':
        case 'Y':
        case 'P':
        case 'T':
            number(had);
            break;
        case 'S': {
            long r = number(had);
            if (!had || i >= cmds.size() || r >= static_cast<long>(regs_.size()))
                return result("ERROR", 4);
            if (cmds[i] == '=') {
                ++i;
                long v = number(had);
                if (!had || v > 255) return result("ERROR", 4);
                regs_[static_cast<std::size_t>(r)] = static_cast<int>(v);
            } else if (cmds[i] == '?') {
                ++i;
                char text[16];
                std::snprintf(text, sizeof text, "%03d", regs_[static_cast<std::size_t>(r)]);
                result(text, regs_[static_cast<std::size_t>(r)]);
            } else {
                return result("ERROR", 4);
            }
            break;
        }
        case 'H':
            number(had);
            hangUp(false);
            break;
        case 'I':
            number(had);
            if (!quiet_) {
                const char* info = "\r\nKolok! virtual modem\r\n";
                toHost_.insert(toHost_.end(), info, info + std::strlen(info));
            }
            break;
        case 'A':
            return answerCall();
        case 'D':
            return dial(cmds.substr(i), now);
        case 'O':
            if (state_ == State::OnlineCommand && connFd_.valid()) {
                state_ = State::Online;
                lastData_ = now;
                return connectResult();
            }
            return result("NO CARRIER", 3);
        case '+':
            i = cmds.size();
            break; // extended commands: taken as they are
        default:
            return result("ERROR", 4);
        }
    }
    result("OK", 0);
}

void VirtualModem::dial(const std::string& text, std::uint64_t now) {
    if (connFd_.valid()) return result("ERROR", 4);
    std::string target;
    for (char c : text)
        if (c != ' ' && c != ';') target += c;
    bool telnet = false;
    std::size_t skip = schemeLength(target, telnet);
    if (skip == 0 && !target.empty() &&
        (std::toupper(static_cast<unsigned char>(target[0])) == 'T' ||
         std::toupper(static_cast<unsigned char>(target[0])) == 'P')) {
        target.erase(0, 1); // tone or pulse
        skip = schemeLength(target, telnet);
    }
    // "tcp:" or "telnet:" chooses the layer of this call, else the device's.
    if (skip == 0) telnet = telnetDevice_;
    target.erase(0, skip);
    std::string host = "127.0.0.1", port = std::to_string(kDefaultDialPort);
    if (target.empty() || !splitAddress(target, host, port) || !validHost(host) ||
        !validPort(port, false))
        return result("NO CARRIER", 3);
    telnet_ = telnet;
    // The whole call, the name's resolution included, within S7 seconds.
    const int waitSeconds = std::clamp(regs_[7], 1, 255);
    dialDeadline_ = now + static_cast<std::uint64_t>(waitSeconds) * 1000;
    resolving_ = Resolution(host, static_cast<std::uint16_t>(std::stoi(port)));
    switch (resolving_.poll()) {
    case Resolution::Status::Failed:
        resolving_ = Resolution();
        return result("NO CARRIER", 3);
    case Resolution::Status::Pending:
        state_ = State::Resolving;
        return;
    case Resolution::Status::Done:
        dialAddrs_ = resolving_.addresses();
        dialNext_ = 0;
        resolving_ = Resolution();
        return connectNext(now);
    }
}

// ---- signals and queues ----

LineSignals VirtualModem::signals() {
    std::lock_guard lock(mutex_);
    LineSignals s;
    s.dcd = connected();
    s.cts = open_;
    s.ri = pendingFd_.valid() && clock_->ms() < ringLit_;
    s.dtr = dtr_;
    s.rts = rts_;
    return s;
}

void VirtualModem::setDtr(bool on) {
    std::lock_guard lock(mutex_);
    if (!on && dtr_ && connFd_.valid()) hangUp(true);
    dtr_ = on;
}

void VirtualModem::setRts(bool on) {
    std::lock_guard lock(mutex_);
    rts_ = on;
}

void VirtualModem::setBreak(bool) {}
void VirtualModem::setFlow(bool, bool) {}

void VirtualModem::setCallerSpeaksFirst(bool on) {
    std::lock_guard lock(mutex_);
    callerFirst_ = on;
}

long VirtualModem::inputCount() {
    std::lock_guard lock(mutex_);
    long n = static_cast<long>(toHost_.size());
    int waiting = 0;
    if (state_ == State::Online && ::ioctl(connFd_.get(), FIONREAD, &waiting) == 0) n += waiting;
    return n;
}

long VirtualModem::outputCount() {
    std::lock_guard lock(mutex_);
    if (!connected()) return 0;
    long queued = unsentBytes(connFd_.get());
    queued += static_cast<long>(telnetOut_.size());
    if (queued > 0) {
        // A connection the peer reset keeps its count of unsent bytes for ever and nothing more
        // leaves: the line has hung up (a caller waiting for the output to drain stops).
        pollfd p{connFd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) {
            hangUp(true);
            return 0;
        }
    }
    return queued;
}

void VirtualModem::purgeInput() {
    std::lock_guard lock(mutex_);
    toHost_.clear();
    if (state_ != State::Online) return;
    std::vector<std::uint8_t> scratch(16384);
    std::size_t dropped = 0;
    while (dropped < kPurgeLimit) {
        ssize_t n = ::recv(connFd_.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0) break; // nothing more, or the close that the next read reports
        dropped += static_cast<std::size_t>(n);
    }
}

void VirtualModem::purgeOutput() {}

int VirtualModem::setBitRate(std::uint32_t bitsPerSecond) {
    std::lock_guard lock(mutex_);
    rate_ = bitsPerSecond;
    return 0;
}

} // namespace kolok
