#include "platform/fd_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tcp_socket.h"

namespace kolok {

int FdLineDevice::open() {
    if (in_ < 0 || out_ < 0) return EBADF;
    // Output is non-blocking so that a stalled peer cannot hold a write for ever.
    outFlags_ = ::fcntl(out_, F_GETFL);
    if (outFlags_ >= 0) ::fcntl(out_, F_SETFL, outFlags_ | O_NONBLOCK);
    // Sockets are tried first and waited for only when they have nothing (or no room): one
    // system call per read or write while data flows.
    struct stat st {};
    inSocket_ = ::fstat(in_, &st) == 0 && S_ISSOCK(st.st_mode);
    outSocket_ = ::fstat(out_, &st) == 0 && S_ISSOCK(st.st_mode);
    open_ = true;
    hungUp_ = false;
    return 0;
}

void FdLineDevice::close() {
    if (!open_) return;
    if (outFlags_ >= 0) ::fcntl(out_, F_SETFL, outFlags_);
    open_ = false;
}

long FdLineDevice::read(std::uint8_t* buffer, std::size_t size) {
    if (!open_) return -1;
    if (hungUp_ || size == 0) return 0;
    ssize_t n = -1;
    if (inSocket_) {
        n = ::recv(in_, buffer, size, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            hungUp_ = true;
            return 0;
        }
    }
    pollfd p{in_, POLLIN, 0};
    int r = ::poll(&p, 1, kReadWaitMs);
    if (r <= 0) return 0;
    n = ::read(in_, buffer, size);
    if (n > 0) return n;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) hungUp_ = true;
    return 0;
}

long FdLineDevice::write(const std::uint8_t* data, std::size_t size) {
    if (!open_) return -1;
    if (hungUp_) return 0;
    if (outSocket_) {
        const ssize_t n = ::send(out_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            hungUp_ = true;
            return 0;
        }
    }
    pollfd p{out_, POLLOUT, 0};
    if (::poll(&p, 1, kReadWaitMs) <= 0) return 0;
    if (p.revents & (POLLERR | POLLHUP)) {
        hungUp_ = true;
        return 0;
    }
    ssize_t n = outSocket_ ? ::send(out_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(out_, data, size);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EINTR) hungUp_ = true;
    return 0;
}

LineSignals FdLineDevice::signals() {
    LineSignals s;
    s.dcd = open_ && !hungUp_;
    s.cts = true;
    s.dtr = open_;
    s.rts = true;
    return s;
}

void FdLineDevice::setDtr(bool on) {
    // Dropping DTR hangs up: nothing more is read or written.
    if (!on) hungUp_ = true;
}

long FdLineDevice::inputCount() {
    int n = 0;
    if (!open_ || ::ioctl(in_, FIONREAD, &n) != 0) return 0;
    return n;
}

long FdLineDevice::outputCount() {
    return open_ ? unsentBytes(out_) : 0;
}

void FdLineDevice::purgeInput() {
    std::uint8_t junk[4096];
    for (long n = inputCount(); n > 0 && !hungUp_; n = inputCount()) {
        ssize_t r = ::read(in_, junk, sizeof junk);
        if (r <= 0) break;
    }
}

std::string FdLineDevice::name() const {
    return "fd:" + std::to_string(in_) + "," + std::to_string(out_);
}

} // namespace kolok
