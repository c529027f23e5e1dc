#include "transfer/crc.h"

#include <array>
#include <cstdio>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The same for CRC-16 (MSB first): slice16[k][b] is the CRC of byte b followed by k zero bytes.
struct Slices16 {
    std::uint16_t t[8][256];
};

constexpr Slices16 makeSlices16() {
    Slices16 s{};
    auto base = makeCrc16();
    for (int i = 0; i < 256; ++i)
        s.t[0][i] = base[i];
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i)
            s.t[k][i] = static_cast<std::uint16_t>((s.t[k - 1][i] << 8) ^ base[s.t[k - 1][i] >> 8]);
    return s;
}

constexpr auto kCrc16 = makeCrc16();
constexpr auto kCrc32 = makeCrc32();
constexpr Slices kSlices = makeSlices();
constexpr Slices16 kSlices16 = makeSlices16();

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

namespace {

std::uint32_t crc32Sliced(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOLOK_CRC_CLMUL 1

// Carry-less multiplication folding: 64 bytes per step in four lanes, folded to 128 bits,
// then to 32 with a Barrett reduction. The constants are x^k mod P for the reflected
// polynomial (k = 4*128+32, 4*128-32, 128+32, 128-32, 64) and P and floor(x^64 / P).
// Takes n >= 64 and returns the same running value as the byte loop for the whole 16-byte
// multiple; the caller does the rest.
#define KOLOK_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

KOLOK_CLMUL_TARGET inline __m128i load(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

KOLOK_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

KOLOK_CLMUL_TARGET std::uint32_t crc32Folded(std::uint32_t crc, const std::uint8_t* p,
                                             std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        n -= 16;
    }
    // 128 -> 64 bits, then 64 -> 32.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    __m128i x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), x2b);
    // Barrett reduction.
    x2b = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool canFold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

} // namespace

std::uint32_t crc32Block(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#ifdef KOLOK_CRC_CLMUL
    if (n >= 64 && canFold()) {
        const std::size_t whole = n & ~static_cast<std::size_t>(15);
        crc = crc32Folded(crc, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return crc32Sliced(crc, p, n);
}

std::uint16_t crc16Block(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    // Eight bytes a step: the running value meets only the first two of them.
    const auto& t = kSlices16.t;
    for (; n >= 8; n -= 8, p += 8)
        crc = static_cast<std::uint16_t>(t[7][(crc >> 8) ^ p[0]] ^ t[6][(crc & 0xFF) ^ p[1]] ^
                                         t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                         t[1][p[6]] ^ t[0][p[7]]);
    for (; n > 0; --n)
        crc = crc16Step(crc, *p++);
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
