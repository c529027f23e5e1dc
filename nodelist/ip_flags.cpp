#include "nodelist/ip_flags.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace kolok {

namespace {

struct FlagValue {
    bool present = false, valid = false;
    std::string host;
    std::uint16_t port = 0;
};

bool upperEq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == y;
           });
}

std::optional<std::uint16_t> portOf(std::string_view t) {
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool isV6Literal(std::string_view h) {
    if (h.size() < 2 || h.size() > 45 || h.find(':') == std::string_view::npos) return false;
    return std::all_of(h.begin(), h.end(),
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// Value after "FLAG:": "", "port", "host", "host:port", "[v6]", "[v6]:port".
FlagValue parseValue(std::string_view v) {
    FlagValue f;
    f.present = true;
    if (v.empty()) {
        f.valid = true;
        return f;
    }
    std::string_view host, port;
    if (v[0] == '[') {
        std::size_t close = v.find(']');
        if (close == std::string_view::npos) return f;
        host = v.substr(1, close - 1);
        if (!isV6Literal(host)) return f;
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return f;
            port = v.substr(close + 2);
            if (port.empty()) return f;
        }
    } else if (auto p = portOf(v)) {
        f.port = *p;
        f.valid = true;
        return f;
    } else {
        std::size_t colon = v.find(':');
        if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos) {
            if (!isV6Literal(v)) return f; // a bare IPv6 literal, no port
            host = v;
        } else {
            host = v.substr(0, colon);
            if (colon != std::string_view::npos) {
                port = v.substr(colon + 1);
                if (port.empty()) return f;
            }
        }
        if (!isHostText(host)) return f;
    }
    if (!port.empty()) {
        auto p = portOf(port);
        if (!p) return f;
        f.port = *p;
    }
    f.host = std::string(host);
    f.valid = true;
    return f;
}

} // namespace

bool isHostText(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    if (isV6Literal(h)) return true;
    if (h.front() == '-' || h.front() == '.' || h.back() == '-' || h.back() == '.') return false;
    if (h.find("..") != std::string_view::npos) return false;
    return std::all_of(h.begin(), h.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

std::string IpRoute::tcpText() const {
    if (host.empty()) return {};
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

bool chooseBinkpRoute(std::string_view flags, std::string_view systemName, IpRoute& route) {
    // Only IBN and INA count: the other transports' flags are left out.
    std::string kept;
    std::size_t at = 0;
    while (at <= flags.size()) {
        std::size_t end = flags.find(',', at);
        if (end == std::string_view::npos) end = flags.size();
        const std::string_view flag = flags.substr(at, end - at);
        at = end + 1;
        const std::string_view name = flag.substr(0, flag.find(':'));
        if (upperEq(name, "IBN") || upperEq(name, "INA"))
            kept += (kept.empty() ? "" : ",") + std::string(flag);
    }
    IpRoute r;
    if (chooseIpRoute(kept, systemName, r) != IpChoice::BinkpOnly) return false;
    route = r;
    return true;
}

std::string IpRoute::dialText() const {
    if (transport != IpTransport::Ifc && transport != IpTransport::Telnet) return {};
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Always with its scheme: without one the modem would take a leading T or P of the host
    // for a dial letter, a host named "tcp" or "telnet" for a scheme, and a telnet: line would
    // speak telnet to a raw EMSI node.
    std::string t = h + ":" + std::to_string(port);
    return (transport == IpTransport::Telnet ? "telnet:" : "tcp:") + t;
}

IpChoice chooseIpRoute(std::string_view flags, std::string_view systemName, IpRoute& route) {
    route = IpRoute{};
    FlagValue ifc, itn, ibn, ina;
    std::size_t at = 0;
    while (at <= flags.size()) {
        std::size_t end = flags.find(',', at);
        if (end == std::string_view::npos) end = flags.size();
        std::string_view flag = flags.substr(at, end - at);
        at = end + 1;
        std::size_t colon = flag.find(':');
        std::string_view name = flag.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : flag.substr(colon + 1);
        FlagValue* slot = upperEq(name, "IFC")   ? &ifc
                          : upperEq(name, "ITN") ? &itn
                          : upperEq(name, "IBN") ? &ibn
                          : upperEq(name, "INA") ? &ina
                                                 : nullptr;
        if (!slot || (slot->present && slot->valid)) continue; // the first good one counts
        FlagValue f = parseValue(value);
        if (slot == &ina && f.valid && (f.host.empty() || f.port != 0)) f.valid = false;
        if (!slot->valid) *slot = f;
    }
    if (!ifc.present && !itn.present && !ibn.present) return IpChoice::NoIpFlags;

    std::string fallback;
    if (ina.valid) {
        fallback = ina.host;
    } else if (systemName.find('.') != std::string_view::npos && isHostText(systemName) &&
               !isV6Literal(systemName) &&
               std::any_of(systemName.begin(), systemName.end(),
                           [](unsigned char c) { return std::isalpha(c); })) {
        fallback = std::string(systemName);
    }
    auto pick = [&](const FlagValue& f, IpTransport t, std::uint16_t defaultPort) {
        if (!f.valid) return false;
        std::string host = f.host.empty() ? fallback : f.host;
        if (host.empty()) return false;
        route.transport = t;
        route.host = host;
        route.port = f.port ? f.port : defaultPort;
        return true;
    };
    if (pick(ifc, IpTransport::Ifc, kIfcPort) || pick(itn, IpTransport::Telnet, kTelnetPort))
        return IpChoice::Route;
    if (ibn.valid && (!ibn.host.empty() || !fallback.empty())) {
        (void)pick(ibn, IpTransport::Binkp, kBinkpPort);
        return IpChoice::BinkpOnly;
    }
    return IpChoice::NoHost;
}

} // namespace kolok
