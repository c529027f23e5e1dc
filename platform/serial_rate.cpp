// termios2 lives in the kernel headers, which clash with <termios.h>; this file alone uses
// them.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace kolok {

int setSerialRateAny(int fd, std::uint32_t bitsPerSecond) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = bitsPerSecond;
    t.c_ospeed = bitsPerSecond;
    t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD); // input rate follows the output rate
    if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

std::uint32_t serialRateOf(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace kolok
