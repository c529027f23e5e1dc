// The virtual modem over IPv6 and host names, and with the telnet layer on the data path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "line/vmodem.h"
#include "nodelist/ip_flags.h"
#include "platform/clock.h"
#include "tests/support/host_checks.h"

using kolok::VirtualModem;

using kolok::test::ipv6Loopback;

namespace {

std::string readFor(kolok::LineDevice& d, const std::string& text, const std::string& until,
                    int rounds = 40) {
    if (!text.empty()) d.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string got;
    std::uint8_t buf[512];
    for (int i = 0; i < rounds && (until.empty() || got.find(until) == std::string::npos); ++i) {
        long n = d.read(buf, sizeof buf);
        if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return got;
}

std::string recvSome(int fd, std::size_t want) {
    std::string got;
    char buf[256];
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

const std::string kOffers("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03", 12);

} // namespace

// Two virtual modems, the called one on a telnet: device: each address form reaches it, the
// session data arrives whole (0xFF included) and no telnet command reaches either side.
TEST(VirtualModemIp, TelnetCallsOverEachFamily) {
    struct Case {
        const char* name;
        const char* listen;
        const char* dialHost; // "ATDtelnet:<host>:<port>"
        bool v6;
    };
    const Case cases[] = {
        {"IPv4 literal", "telnet:127.0.0.1:0", "127.0.0.1", false},
        {"IPv6 literal", "telnet:[::1]:0", "[::1]", true},
        {"both families, dialled over IPv4", "telnet:[::]:0", "127.0.0.1", true},
        {"host name", "telnet:127.0.0.1:0", "localhost", false},
    };
    for (const Case& c : cases) {
        if (c.v6 && !ipv6Loopback()) {
            GTEST_LOG_(INFO) << "no ::1 here, skipped: " << c.name;
            continue;
        }
        VirtualModem callee(c.listen), caller("tcp:127.0.0.1:0");
        ASSERT_EQ(callee.open(), 0) << c.name;
        ASSERT_EQ(caller.open(), 0);
        const std::string dial = std::string("ATDtelnet:") + c.dialHost + ":" +
                                 std::to_string(callee.listenPort()) + "\r";
        caller.write(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size());
        std::string ring, dialling; // the caller is served too: a name resolves in its reads
        for (int i = 0; i < 40 && ring.find("RING") == std::string::npos; ++i) {
            dialling += readFor(caller, "", "", 1);
            ring += readFor(callee, "", "RING", 1);
        }
        EXPECT_NE(ring.find("RING"), std::string::npos) << c.name << dialling;
        EXPECT_NE(readFor(callee, "ATA\r", "CONNECT").find("CONNECT 9600"), std::string::npos)
            << c.name;
        EXPECT_NE(readFor(caller, "", "CONNECT").find("CONNECT 9600"), std::string::npos) << c.name;
        const std::string data = std::string("**EMSI_INQ\xff\xff\x00\xfe", 14);
        EXPECT_EQ(caller.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  static_cast<long>(data.size()));
        EXPECT_EQ(readFor(callee, "", data), data) << c.name;
        EXPECT_EQ(callee.write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  static_cast<long>(data.size()));
        EXPECT_EQ(readFor(caller, "", data), data) << c.name;
    }
}

// A raw peer on a telnet: line: its commands are answered and kept from the session, its
// doubled IAC is one data byte, and our 0xFF goes out doubled after our offers.
TEST(VirtualModemIp, TelnetLayerTowardsARawPeer) {
    VirtualModem m("telnet:127.0.0.1:0");
    ASSERT_EQ(m.open(), 0);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m.listenPort());
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string hello = "\xff\xfb\x01"                  // WILL ECHO: refused
                              "ab\xff\xff"                    // data with a doubled IAC
                              "\xff\xfa\x18\x01vt100\xff\xf0" // subnegotiation: dropped
                              "c";
    ASSERT_EQ(::send(peer, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_NE(readFor(m, "", "RING").find("RING"), std::string::npos);
    std::string got = readFor(m, "ATA\r",
                              "ab\xff"
                              "c");
    EXPECT_NE(got.find("CONNECT 9600\r\nab\xff"
                       "c"),
              std::string::npos)
        << got;
    const std::uint8_t out[] = {'x', 0xff, 'y'};
    EXPECT_EQ(m.write(out, 3), 3);
    const std::string expected = kOffers + "\xff\xfe\x01" + "x\xff\xffy";
    EXPECT_EQ(recvSome(peer, expected.size()), expected);
    ::close(peer);
    EXPECT_NE(readFor(m, "", "NO CARRIER").find("NO CARRIER"), std::string::npos);
}

// A name that does not resolve, and a call to nowhere, end in NO CARRIER within the dial's
// time (S7) on the modem's clock.
TEST(VirtualModemIp, UnresolvableNameIsNoCarrier) {
    kolok::SkippingClock clock;
    VirtualModem m("tcp:127.0.0.1:0", clock);
    ASSERT_EQ(m.open(), 0);
    for (const char* target : {"no-such-host.invalid:60179", "[::1", "bad$name:1"}) {
        const std::string dial = std::string("ATS7=3D") + target + "\r";
        m.write(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size());
        std::string got;
        std::uint8_t buf[256];
        for (int i = 0; i < 400 && got.find("NO CARRIER") == std::string::npos; ++i) {
            long n = m.read(buf, sizeof buf);
            if (n > 0)
                got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            else
                clock.sleep(100);
        }
        EXPECT_NE(got.find("NO CARRIER"), std::string::npos) << target;
        EXPECT_FALSE(m.signals().dcd);
    }
}

// A node flagged IFC speaks raw EMSI over TCP: dialled by its route through every dial prefix,
// from a tcp: and from a telnet: line, it gets the session bytes as they are (0xFF single, no
// telnet offers).
TEST(VirtualModemIp, IfcRouteIsCalledRaw) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    kolok::IpRoute route;
    ASSERT_EQ(
        kolok::chooseIpRoute("CM,IFC:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "Sys", route),
        kolok::IpChoice::Route);
    for (const char* device : {"tcp:127.0.0.1:0", "telnet:127.0.0.1:0"})
        for (const char* prefix : {"ATD", "ATDP", "ATDT"}) {
            SCOPED_TRACE(std::string(device) + " " + prefix);
            // The grace for a refusal passes on the modem's clock.
            kolok::SkippingClock clock;
            VirtualModem m(device, clock);
            ASSERT_EQ(m.open(), 0);
            std::string got = readFor(m, prefix + route.dialText() + "\r", "CONNECT", 2);
            for (int i = 0; i < 10 && got.find("CONNECT") == std::string::npos; ++i) {
                clock.sleep(VirtualModem::kAnswerGraceMs);
                got += readFor(m, "", "CONNECT", 1);
            }
            EXPECT_NE(got.find("CONNECT"), std::string::npos) << got;
            const int peer = ::accept(listener, nullptr, nullptr);
            ASSERT_GE(peer, 0);
            const std::uint8_t out[] = {'x', 0xff, 'y'};
            EXPECT_EQ(m.write(out, 3), 3);
            EXPECT_EQ(recvSome(peer, 3), "x\xffy");
            ::close(peer);
        }
    ::close(listener);
}
