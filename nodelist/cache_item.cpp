#include "nodelist/cache_item.h"

#include <algorithm>

#include "core/helpers.h"

namespace kolok {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string blanksForUnderscores(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Three characters beginning with "T" or "W": a working-hour flag.
bool isTimeFlag(std::string_view f) {
    return f.size() == 3 && (f[0] == 'T' || f[0] == 't' || f[0] == 'W' || f[0] == 'w');
}

void join(std::string& list, std::string_view item) {
    if (!list.empty()) list += ',';
    list += item;
}

} // namespace

std::optional<std::string_view> nodelistField(std::string_view line, int pos) {
    if (pos < 1) return std::nullopt;
    std::size_t start = 0;
    for (int i = 1; i < pos; ++i) {
        std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
    std::size_t end = line.find(',', start);
    if (end == std::string_view::npos) return std::nullopt; // the last field ends with ","
    return line.substr(start, end - start);
}

CacheItem::CacheItem(std::int16_t z, std::int16_t n, std::int16_t f, std::int16_t p)
    : zone(z), net(n), node(f), point(p) {}

CacheItem::CacheItem(std::int16_t z, std::int16_t n, std::int16_t f, std::int16_t p,
                     std::string_view nodelistLine)
    : zone(z), net(n), node(f), point(p) {
    while (!nodelistLine.empty() && (nodelistLine.back() == '\r' || nodelistLine.back() == ' ' ||
                                     nodelistLine.back() == '\t'))
        nodelistLine.remove_suffix(1);
    line = std::string(nodelistLine) + ",";
    const std::string_view l = *line;

    const std::string_view keyword = trimBlanks(nodelistField(l, 1).value_or(""));
    if (sameIgnoringCase(keyword, "hold") || sameIgnoringCase(keyword, "down") ||
        sameIgnoringCase(keyword, "pvt"))
        callable = 0;

    name = blanksForUnderscores(nodelistField(l, 3).value_or(""));
    sysop = blanksForUnderscores(nodelistField(l, 5).value_or(""));
    phone = std::string(nodelistField(l, 6).value_or(""));
    std::uint32_t b = 0;
    for (char c : trimBlanks(nodelistField(l, 7).value_or(""))) {
        if (c < '0' || c > '9') break;
        b = (b * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFF;
    }
    baud = static_cast<std::uint16_t>(b);

    bool user = false; // after "U" (or a "U..." flag) the flags are user flags
    for (int pos = 8;; ++pos) {
        std::optional<std::string_view> f = nodelistField(l, pos);
        if (!f) break;
        if (f->empty()) continue;
        if (user) {
            join(flags, "U" + std::string(*f));
            if (isTimeFlag(*f)) join(timeFlags, *f);
        } else if (*f == "CM") {
            join(timeFlags, *f);
            join(flags, *f);
        } else if (*f == "U") {
            user = true;
        } else if (f->front() == 'U') {
            user = true;
            join(flags, *f);
            if (isTimeFlag(f->substr(1))) join(timeFlags, f->substr(1));
        } else {
            join(flags, *f);
        }
    }
}

FIDOAddress CacheItem::address() const {
    return FIDOAddress(static_cast<std::uint16_t>(zone), static_cast<std::uint16_t>(net),
                       static_cast<std::uint16_t>(node), static_cast<std::uint16_t>(point));
}

std::optional<std::string> CacheItem::getNdlField(int pos) const {
    if (!line) return std::nullopt;
    std::optional<std::string_view> f = nodelistField(*line, pos);
    if (!f) return std::nullopt;
    return std::string(*f);
}

void CacheItem::printOn(std::ostream& out) const {
    out << "{{Last:" << lastUsed << "}{Addr:" << address().text() << "}{Ndl:" << line.value_or("")
        << "{Phone:" << phone << "}{Time:" << timeFlags << "}{Name:" << name << "}{Sysop:" << sysop
        << "}{Flags:" << flags << "}{Callable:" << (callable ? "Yes" : "No") << "}{Baud:" << baud
        << "}}";
}

} // namespace kolok
