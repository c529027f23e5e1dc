#include "core/base32.h"

#include <cctype>
#include <cstring>
#include <string>

namespace kolok {

namespace {

int digit32(char ch) {
    int c = std::toupper(static_cast<unsigned char>(ch));
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    return -1;
}

int digit16(char ch) {
    int c = std::toupper(static_cast<unsigned char>(ch));
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int val32base(const char* text, int count, std::uint16_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        int d = digit32(text[i]);
        if (d < 0) return 1;
        value = static_cast<std::uint16_t>(value * 32 + d);
    }
    return 0;
}

void to32base(std::uint16_t value, int count, char* text) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    for (int i = count - 1; i >= 0; --i) {
        text[i] = kDigits[value % 32];
        value = static_cast<std::uint16_t>(value / 32);
    }
}

int split32base(const char* text, std::uint16_t& zone, std::uint16_t& net, std::uint16_t& node,
                std::uint16_t& point) {
    zone = net = node = point = 0;
    if (!text) return 1;
    std::size_t n = std::strlen(text);
    if ((n != 11 && n != 12) || text[8] != '.') return 0;
    if (val32base(text, 2, zone)) return 0;
    if (val32base(text + 2, 3, net)) return 0;
    if (val32base(text + 5, 3, node)) return 0;
    if (val32base(text + 9, 2, point)) return 0;
    return 1;
}

int val16base(const char* text, std::uint16_t& value) {
    value = 0;
    for (; *text; ++text) {
        int d = digit16(*text);
        if (d < 0) return 1;
        value = static_cast<std::uint16_t>(value * 16 + d);
    }
    return 0;
}

int split16base(const char* text, std::uint16_t& net, std::uint16_t& node) {
    net = node = 0;
    if (!text) return 0;
    std::size_t n = std::strlen(text);
    std::string a(text, n < 4 ? n : 4);
    std::string b = n > 4 ? std::string(text + 4, n - 4 < 4 ? n - 4 : 4) : std::string();
    if (val16base(a.c_str(), net)) return 0;
    if (val16base(b.c_str(), node)) return 0;
    return 1;
}

} // namespace kolok
