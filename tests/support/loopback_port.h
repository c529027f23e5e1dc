// A loopback TCP port that was free a moment ago: nothing listens on it once this returns, so
// it serves both as a port to listen on and as a port where a call finds no one.
#pragma once

#include <cstdint>

#include "platform/tcp_socket.h"

namespace kolok::test {

inline std::uint16_t freeLoopbackPort() {
    TcpSocket s = TcpSocket::listenLoopback(0);
    return s.localPort();
}

} // namespace kolok::test
