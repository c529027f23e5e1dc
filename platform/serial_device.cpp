#include "platform/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kolok {

namespace {

constexpr int kWriteWaitMs = 10; // a write waits this long at most for room in the queue

speed_t standardRate(std::uint32_t bps) {
    switch (bps) {
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return 0;
    }
}

} // namespace

SerialDevice::SerialDevice(std::string path, std::string lockDir)
    : path_(std::move(path)), lock_(std::move(lockDir)) {}

SerialDevice::~SerialDevice() {
    close();
}

int SerialDevice::open() {
    if (fd_.valid()) return 0;
    // Without a lock directory the device is still used; one locked by another program is not.
    if (lock_.claim(path_) == UucpLock::Result::Busy) return EBUSY;
    const auto fail = [this](int e) {
        lock_.release();
        return e;
    };
    // Non-blocking so that the open does not wait for carrier; reads then use the VTIME wait.
    // Without O_CLOEXEC: outside programs inherit the port ("%Handle").
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fail(errno);
    termios t{};
    if (::tcgetattr(fd.get(), &t) != 0) return fail(errno);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | CS8;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CSTOPB | PARENB);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) return fail(errno);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    fd_ = std::move(fd);
    errorCount_ = -1;
    return 0;
}

void SerialDevice::close() {
    fd_.reset();
    lock_.release();
}

long SerialDevice::read(std::uint8_t* buffer, std::size_t size) {
    if (!fd_) return -1;
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return n;
}

long SerialDevice::write(const std::uint8_t* data, std::size_t size) {
    if (!fd_) return -1;
    if (size == 0) return 0;
    pollfd p{fd_.get(), POLLOUT, 0};
    int r = ::poll(&p, 1, kWriteWaitMs);
    if (r <= 0 || !(p.revents & POLLOUT)) return r < 0 && errno != EINTR ? -1 : 0;
    // Only what the queue has room for, so that the write does not block.
    long room = 0;
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0) room = 4096 - queued;
    std::size_t chunk = room > 0 ? static_cast<std::size_t>(room) : 256;
    if (chunk > size) chunk = size;
    ssize_t n = ::write(fd_.get(), data, chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return n;
}

int SerialDevice::modemLines(unsigned long request, int* bits) {
    return ::ioctl(fd_.get(), request, bits);
}

LineSignals SerialDevice::signals() {
    LineSignals s;
    int bits = 0;
    if (!fd_ || modemLines(TIOCMGET, &bits) != 0) return s;
    s.dcd = bits & TIOCM_CAR;
    s.cts = bits & TIOCM_CTS;
    s.ri = bits & TIOCM_RNG;
    s.dtr = bits & TIOCM_DTR;
    s.rts = bits & TIOCM_RTS;
    return s;
}

void SerialDevice::setDtr(bool on) {
    int bits = TIOCM_DTR;
    if (fd_.valid()) modemLines(on ? TIOCMBIS : TIOCMBIC, &bits);
}

void SerialDevice::setRts(bool on) {
    int bits = TIOCM_RTS;
    if (fd_.valid()) modemLines(on ? TIOCMBIS : TIOCMBIC, &bits);
}

void SerialDevice::setBreak(bool on) {
    if (fd_.valid()) ::ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK);
}

void SerialDevice::setFlow(bool hardware, bool on) {
    termios t{};
    if (!fd_ || ::tcgetattr(fd_.get(), &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (on && hardware) t.c_cflag |= CRTSCTS;
    if (on && !hardware) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    ::tcsetattr(fd_.get(), TCSANOW, &t);
}

long SerialDevice::inputCount() {
    int n = 0;
    if (!fd_ || ::ioctl(fd_.get(), FIONREAD, &n) != 0) return 0;
    return n;
}

long SerialDevice::outputCount() {
    int n = 0;
    if (!fd_ || ::ioctl(fd_.get(), TIOCOUTQ, &n) != 0) return 0;
    return n;
}

void SerialDevice::purgeInput() {
    if (fd_.valid()) ::tcflush(fd_.get(), TCIFLUSH);
}

void SerialDevice::purgeOutput() {
    if (fd_.valid()) ::tcflush(fd_.get(), TCOFLUSH);
}

int SerialDevice::setBitRate(std::uint32_t bitsPerSecond) {
    if (!fd_) return EBADF;
    if (speed_t code = standardRate(bitsPerSecond)) {
        termios t{};
        if (::tcgetattr(fd_.get(), &t) != 0) return errno;
        ::cfsetispeed(&t, code);
        ::cfsetospeed(&t, code);
        return ::tcsetattr(fd_.get(), TCSANOW, &t) == 0 ? 0 : errno;
    }
    return setSerialRateAny(fd_.get(), bitsPerSecond);
}

bool SerialDevice::takeReceiveError() {
    serial_icounter_struct c{};
    if (!fd_ || ::ioctl(fd_.get(), TIOCGICOUNT, &c) != 0) return false;
    long count = static_cast<long>(c.frame) + c.overrun + c.parity + c.buf_overrun;
    bool changed = errorCount_ >= 0 && count != errorCount_;
    errorCount_ = count;
    return changed;
}

} // namespace kolok
