#include "nodelist/ip_flags.h"

#include <gtest/gtest.h>

using kolok::IpChoice;
using kolok::IpRoute;

// Nodelist flags (comma-joined) and system name -> the route chosen and its dial text.
TEST(IpFlags, RouteFromFlags) {
    struct Case {
        const char* flags;
        const char* name;
        IpChoice choice;
        const char* dial; // IpRoute::dialText()
    };
    const Case cases[] = {
        {"CM,XA,IFC:f1.example.net:60180", "Sys", IpChoice::Route, "tcp:f1.example.net:60180"},
        {"CM,IFC", "Sys", IpChoice::NoHost, ""},
        {"CM,IFC,INA:f1.example.net", "Sys", IpChoice::Route, "tcp:f1.example.net:60179"},
        {"IFC", "fido.example.org", IpChoice::Route, "tcp:fido.example.org:60179"},
        {"ITN", "fido.example.org", IpChoice::Route, "telnet:fido.example.org:23"},
        {"ITN:2323,INA:bbs.example", "Sys", IpChoice::Route, "telnet:bbs.example:2323"},
        {"ITN:[2001:db8::1]:2323", "Sys", IpChoice::Route, "telnet:[2001:db8::1]:2323"},
        {"IFC:[::1]", "Sys", IpChoice::Route, "tcp:[::1]:60179"},
        {"IFC,INA:2001:db8::7", "Sys", IpChoice::Route, "tcp:[2001:db8::7]:60179"},
        {"ifc:127.0.0.1:60180", "Sys", IpChoice::Route, "tcp:127.0.0.1:60180"},
        {"ITN,IFC,INA:h.example", "Sys", IpChoice::Route,
         "tcp:h.example:60179"}, // EMSI over TCP first
        // a host that begins like a dial letter or is named like a scheme
        {"IFC:tornado.example.org", "Sys", IpChoice::Route, "tcp:tornado.example.org:60179"},
        {"IFC:tcp", "Sys", IpChoice::Route, "tcp:tcp:60179"},
        {"ITN:tcp:2323", "Sys", IpChoice::Route, "telnet:tcp:2323"},
        {"IBN,INA:h.example", "Sys", IpChoice::BinkpOnly, ""},
        {"IBN", "Sys", IpChoice::NoHost, ""},
        {"IBN,ITN:h.example", "Sys", IpChoice::Route, "telnet:h.example:23"},
        {"CM,XA,V34", "f.example.net", IpChoice::NoIpFlags, ""},
        {"", "", IpChoice::NoIpFlags, ""},
        // malformed values are passed over
        {"IFC:h.example:99999", "Sys", IpChoice::NoHost, ""},
        {"IFC:h.example:", "Sys", IpChoice::NoHost, ""},
        {"IFC:h;rm -rf /", "Sys", IpChoice::NoHost, ""},
        {"IFC:$(reboot)", "x.example", IpChoice::NoHost, ""},
        {"IFC:[::1", "Sys", IpChoice::NoHost, ""},
        {"IFC:h.example:0", "Sys", IpChoice::NoHost, ""},
        {"IFC:bad:host:x", "Sys", IpChoice::NoHost, ""},
        {"IFC:bad..name", "Sys", IpChoice::NoHost, ""},
        {"IFC:h.example:x1,IFC:g.example", "Sys", IpChoice::Route, "tcp:g.example:60179"},
        {"IFC,INA:h.example:60179", "Sys", IpChoice::NoHost, ""}, // INA carries no port
        // the system name is a host name only when it looks like one
        {"IFC", "Fido_Station", IpChoice::NoHost, ""},
        {"IFC", "1.2", IpChoice::NoHost, ""},
        {"IFC", "-bad.example", IpChoice::NoHost, ""},
        {"IFC", "Station.", IpChoice::NoHost, ""},
    };
    for (const Case& c : cases) {
        IpRoute r;
        IpChoice got = kolok::chooseIpRoute(c.flags, c.name, r);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.choice)) << c.flags << " / " << c.name;
        EXPECT_EQ(r.dialText(), c.dial) << c.flags << " / " << c.name;
    }
}

namespace kolok {
namespace {

TEST(IpFlags, BinkpRouteChosenBesideOthers) {
    const struct {
        const char* flags;
        const char* name;
        const char* tcp; // "" when there is no binkp route
    } cases[] = {
        {"IBN,INA:h.example", "Sys", "h.example:24554"},
        {"IFC:f.example,IBN:24555,INA:b.example", "Sys", "b.example:24555"},
        {"IFC,IBN", "f.example.net", "f.example.net:24554"},
        {"IBN:[::1]:24556", "Sys", "[::1]:24556"},
        {"IFC:f.example", "Sys", ""},
        {"IBN", "Sys", ""},
    };
    for (const auto& c : cases) {
        IpRoute r;
        const bool got = chooseBinkpRoute(c.flags, c.name, r);
        EXPECT_EQ(got, *c.tcp != 0) << c.flags;
        if (got) {
            EXPECT_EQ(r.transport, IpTransport::Binkp);
            EXPECT_EQ(r.tcpText(), c.tcp) << c.flags;
        }
    }
}

} // namespace
} // namespace kolok
