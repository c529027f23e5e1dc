// IP flags of a nodelist line: the flags, a NUL, the system name. A route names a host the
// resolver may be given and a port; its dial text holds nothing the dial command drops or
// ends at, begins with the scheme of its transport and reads back as the route. No IP flag,
// no IP choice.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodelist/ip_flags.h"

namespace {

bool hasIpFlag(std::string_view flags) {
    std::size_t at = 0;
    while (at <= flags.size()) {
        std::size_t end = flags.find(',', at);
        if (end == std::string_view::npos) end = flags.size();
        std::string name(flags.substr(at, end - at));
        name = name.substr(0, name.find(':'));
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "IFC" || name == "ITN" || name == "IBN") return true;
        at = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string_view flags = in.substr(0, nul);
    const std::string_view name = nul == std::string_view::npos ? "" : in.substr(nul + 1);

    kolok::IpRoute r;
    const kolok::IpChoice choice = kolok::chooseIpRoute(flags, name, r);
    if ((choice == kolok::IpChoice::NoIpFlags) == hasIpFlag(flags)) std::abort();
    if (choice != kolok::IpChoice::Route) {
        if (!r.dialText().empty() && choice != kolok::IpChoice::BinkpOnly) std::abort();
        return 0;
    }
    if (r.transport != kolok::IpTransport::Ifc && r.transport != kolok::IpTransport::Telnet)
        std::abort();
    if (!kolok::isHostText(r.host) || r.port == 0) std::abort();

    const std::string dial = r.dialText();
    for (unsigned char c : dial)
        if (c < 0x21 || c > 0x7E || c == '|' || c == ';' || c == ',') std::abort();
    // One scheme, then the address as the modem reads it.
    std::string_view rest = dial;
    const char* scheme = r.transport == kolok::IpTransport::Telnet ? "telnet:" : "tcp:";
    if (rest.substr(0, std::string_view(scheme).size()) != scheme) std::abort();
    rest.remove_prefix(std::string_view(scheme).size());
    std::string_view host, port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") std::abort();
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || rest.find(':') != colon) std::abort();
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host != r.host || port != std::to_string(r.port)) std::abort();
    return 0;
}
