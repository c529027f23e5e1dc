#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/fd_line.h"
#include "platform/unique_fd.h"

using namespace kolok;

namespace {

struct SocketLine {
    SocketLine() : SocketLine(pair()) {}
    UniqueFd ours, peer;
    FdLineDevice device;

  private:
    struct Fds {
        int a = -1, b = -1;
    };
    static Fds pair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        return {fds[0], fds[1]};
    }
    explicit SocketLine(Fds f) : ours(f.a), peer(f.b), device(f.a, f.a) {
        EXPECT_EQ(device.open(), 0);
    }
};

} // namespace

TEST(FdLine, SocketCarriesDataAndAFullOutputWaits) {
    SocketLine l;
    const std::string hello = "hello";
    ASSERT_EQ(::write(l.peer.get(), hello.data(), hello.size()), 5);
    std::uint8_t buf[16];
    EXPECT_EQ(l.device.read(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, buf + 5), hello);
    EXPECT_EQ(l.device.read(buf, sizeof buf), 0); // nothing more: after the read's wait
    // Writes are taken until the socket is full; then a write takes nothing, and the line is up.
    const std::string block(65536, 'x');
    long taken = 0;
    for (int i = 0; i < 1000; ++i) {
        const long n =
            l.device.write(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        if (n == 0) break;
        taken += n;
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(l.device.write(reinterpret_cast<const std::uint8_t*>(block.data()), 1), 0);
    EXPECT_TRUE(l.device.signals().dcd);
}

TEST(FdLine, SocketPeerGoneDropsTheCarrierWithoutASignal) {
    // Writing to a socket whose peer has gone must not raise SIGPIPE (it would end the test).
    SocketLine w;
    w.peer.reset();
    const std::uint8_t x = 'x';
    EXPECT_EQ(w.device.write(&x, 1), 0);
    EXPECT_FALSE(w.device.signals().dcd);
    // And reading its end of input drops it too.
    SocketLine r;
    r.peer.reset();
    std::uint8_t buf[4];
    EXPECT_EQ(r.device.read(buf, sizeof buf), 0);
    EXPECT_FALSE(r.device.signals().dcd);
}
