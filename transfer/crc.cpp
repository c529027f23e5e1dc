#include "transfer/crc.h"

#include <array>
#include <cstdio>

namespace kolok {

namespace {

constexpr std::array<std::uint16_t, 256> makeCrc16() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> makeCrc32() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        t[i] = c;
    }
    return t;
}

// Slicing tables: slice[k][b] is the CRC of byte b followed by k zero bytes.
struct Slices {
    std::uint32_t t[8][256];
};

constexpr Slices makeSlices() {
    Slices s{};
    auto base = makeCrc32();
    for (int i = 0; i < 256; ++i)
        s.t[0][i] = base[i];
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i)
            s.t[k][i] = (s.t[k - 1][i] >> 8) ^ base[s.t[k - 1][i] & 0xFF];
    return s;
}

constexpr auto kCrc16 = makeCrc16();
constexpr auto kCrc32 = makeCrc32();
constexpr Slices kSlices = makeSlices();

} // namespace

const std::uint16_t crcTab[256] = {
#define R(i) kCrc16[i], kCrc16[i + 1], kCrc16[i + 2], kCrc16[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)};
#undef R
#define R(i) kCrc32[i], kCrc32[i + 1], kCrc32[i + 2], kCrc32[i + 3]
const std::uint32_t crc_32_tab[256] = {R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),
                                       R16(96),  R16(112), R16(128), R16(144), R16(160), R16(176),
                                       R16(192), R16(208), R16(224), R16(240)};
#undef R
#undef R16

std::uint32_t crc32Block(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    const auto& t = kSlices.t;
    while (n >= 8) {
        std::uint32_t lo =
            crc ^
            (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = updC32(*p++, crc);
    return crc;
}

std::string stringCRC(const std::string& text) {
    std::uint16_t crc = 0;
    for (unsigned char c : text)
        crc = updCrc(c, crc);
    crc = updCrc(0, crc);
    crc = updCrc(0, crc);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", crc);
    return buf;
}

} // namespace kolok
