#include "core/address.h"

#include <cctype>

#include "platform/cp866.h"

namespace kolok {

FIDOAddress::FIDOAddress(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p,
                         std::string_view d)
    : zone(z), net(n), node(f), point(p), domain(d), valid(true) {}

FIDOAddress::FIDOAddress(std::string_view text, const FIDOAddress* def) {
    std::string_view d;
    if (checkAddress(text, zone, net, node, point, d, def)) {
        domain = std::string(d);
        valid = true;
    } else {
        zone = net = node = point = 0;
    }
}

std::string FIDOAddress::text() const {
    std::string s = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
    if (point) s += "." + std::to_string(point);
    return s;
}

std::uint32_t FIDOAddress::hashValue() const {
    std::uint32_t h = static_cast<std::uint16_t>(zone ^ net ^ node);
    if (point) h ^= point;
    return h;
}

bool FIDOAddress::operator<(const FIDOAddress& o) const {
    if (zone != o.zone) return zone < o.zone;
    if (net != o.net) return net < o.net;
    if (node != o.node) return node < o.node;
    return point < o.point;
}

void FIDOAddress::printOn(std::ostream& out) const {
    out << "{{Address:" << (valid ? "Valid" : "NotValid") << "}{" << text() << "}}\n";
}

int checkAddress(std::string_view text, std::uint16_t& zone, std::uint16_t& net,
                 std::uint16_t& node, std::uint16_t& point, std::string_view& domain,
                 const FIDOAddress* def) {
    zone = net = node = point = 0;
    domain = {};
    bool zoneGiven = false, netGiven = false, nodeGiven = false;
    char sep = 0;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::uint32_t value = 0; // only the low 16 bits count
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            value = (value * 10 + static_cast<std::uint32_t>(text[i++] - '0')) & 0xFFFFu;
        auto v = static_cast<std::uint16_t>(value);
        char c = i < text.size() ? text[i] : '\0';
        if (c == ':') {
            zone = v, zoneGiven = true, sep = ':';
        } else if (c == '/') {
            net = v, netGiven = true, sep = '/';
        } else if (c == '.') {
            node = v, nodeGiven = true, sep = '.';
        } else if (c == '\0' || c == '@') {
            switch (sep) {
            case 0:
                node = v, nodeGiven = true;
                break;
            case ':':
                net = v, netGiven = true;
                break;
            case '/':
                node = v, nodeGiven = true;
                break;
            default:
                point = v;
                break;
            }
            if (c == '@') domain = text.substr(i + 1);
            break;
        } else {
            return 0;
        }
        ++i;
    }
    if (def) {
        if (point != 0 && zone == 0 && net == 0 && node == 0) {
            zone = def->zone, net = def->net, node = def->node;
        } else {
            if (!zoneGiven) zone = def->zone;
            if (!netGiven) net = def->net;
            if (!nodeGiven) node = def->node;
        }
    }
    return zone <= 4095 ? 1 : 0;
}

const char* FLAVOURNAME(int flavour) {
    switch (flavour) {
    case Hold:
        return "никогда"_cp;
    case Normal:
        return "обычно"_cp;
    case Crash:
        return "сpочно"_cp;
    default:
        return "*неизвестно*"_cp;
    }
}

} // namespace kolok
