// How a node is reached over the Internet, from its nodelist flags: IFC (EMSI over raw TCP),
// ITN (telnet), IBN (binkp), INA (the host for the others). The host comes from the flag's
// value, else from INA, else from the system name when that is a host name; the port from the
// flag, else the protocol's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kolok {

enum class IpTransport { None, Ifc, Telnet, Binkp };

struct IpRoute {
    IpTransport transport = IpTransport::None;
    std::string host; // an IPv6 literal without brackets
    std::uint16_t port = 0;

    // The dial text for the virtual modem: "tcp:host:port", "tcp:[v6]:port", "telnet:host:port";
    // empty for None and Binkp.
    std::string dialText() const;
    // "host:port" ("[v6]:port") for any transport: what the virtual modem dials.
    std::string tcpText() const;
};

enum class IpChoice {
    Route,     // callable over IP: the route is set
    NoIpFlags, // none of IFC, ITN, IBN
    NoHost,    // IP flags, but no usable host anywhere
    BinkpOnly, // only IBN: not callable by an EMSI mailer
};

inline constexpr std::uint16_t kIfcPort = 60179, kTelnetPort = 23, kBinkpPort = 24554;

// flags: comma-joined nodelist flags; systemName: field 3 of the line. Malformed flag values
// (a bad port, characters no host name has) are passed over as if absent.
[[nodiscard]] IpChoice chooseIpRoute(std::string_view flags, std::string_view systemName,
                                     IpRoute& route);

// The binkp route alone (IBN with a host from its value, INA or the system name), also when
// the flags name an EMSI route as well; false when there is none.
[[nodiscard]] bool chooseBinkpRoute(std::string_view flags, std::string_view systemName,
                                    IpRoute& route);

// A host name or an IP literal that may be handed to the resolver.
bool isHostText(std::string_view host);

} // namespace kolok
