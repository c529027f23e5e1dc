// Code page 866: the program's texts are UTF-8 literals in the source and CP866 bytes at run
// time, one byte per character. `"текст"_cp` converts a literal at compile time; a character
// outside CP866 in a literal is a compile error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace kolok {

namespace cp866 {

// Unicode code points of CP866 bytes 0x80..0xFF.
inline constexpr char32_t kHigh[128] = {
    // 0x80..0x9F: А..Я
    0x410, 0x411, 0x412, 0x413, 0x414, 0x415, 0x416, 0x417, 0x418, 0x419, 0x41A, 0x41B, 0x41C,
    0x41D, 0x41E, 0x41F, 0x420, 0x421, 0x422, 0x423, 0x424, 0x425, 0x426, 0x427, 0x428, 0x429,
    0x42A, 0x42B, 0x42C, 0x42D, 0x42E, 0x42F,
    // 0xA0..0xAF: а..п
    0x430, 0x431, 0x432, 0x433, 0x434, 0x435, 0x436, 0x437, 0x438, 0x439, 0x43A, 0x43B, 0x43C,
    0x43D, 0x43E, 0x43F,
    // 0xB0..0xDF: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0..0xEF: р..я
    0x440, 0x441, 0x442, 0x443, 0x444, 0x445, 0x446, 0x447, 0x448, 0x449, 0x44A, 0x44B, 0x44C,
    0x44D, 0x44E, 0x44F,
    // 0xF0..0xFF
    0x401, 0x451, 0x404, 0x454, 0x407, 0x457, 0x40E, 0x45E, 0x0B0, 0x2219, 0x0B7, 0x221A, 0x2116,
    0x0A4, 0x25A0, 0x0A0};

// CP866 byte of a code point, or -1 when it has none.
constexpr int fromUnicode(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == c) return 0x80 + i;
    return -1;
}

constexpr char32_t toUnicode(unsigned char b) {
    return b < 0x80 ? b : kHigh[b - 0x80];
}

template <std::size_t N> struct Utf8Literal {
    char text[N]{};
    constexpr Utf8Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

template <Utf8Literal L> struct Converted {
    static constexpr std::array<char, sizeof(L.text)> make() {
        std::array<char, sizeof(L.text)> out{};
        std::size_t o = 0;
        const std::size_t n = sizeof(L.text) - 1; // without the terminating NUL
        for (std::size_t i = 0; i < n;) {
            unsigned char c = static_cast<unsigned char>(L.text[i]);
            char32_t cp;
            if (c < 0x80) {
                cp = c;
                i += 1;
            } else if ((c & 0xE0) == 0xC0 && i + 1 < n) {
                cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(L.text[i + 1]) & 0x3F);
                i += 2;
            } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
                cp = ((c & 0x0F) << 12) |
                     ((static_cast<unsigned char>(L.text[i + 1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(L.text[i + 2]) & 0x3F);
                i += 3;
            } else {
                throw "literal is not UTF-8 of the BMP"; // compile-time error
            }
            int b = fromUnicode(cp);
            if (b < 0) throw "character has no CP866 byte"; // compile-time error
            out[o++] = static_cast<char>(b);
        }
        out[o] = '\0';
        return out;
    }
    static constexpr std::array<char, sizeof(L.text)> value = make();
};

} // namespace cp866

// Converts a UTF-8 literal to CP866 at compile time: logMessage(log, CP_FMT("Конец, код %d", 0)).
#if defined(__clang__) && __clang_major__ < 15
// clang 14 crashes on literal operator templates of class type inside some expressions
// (temporaries, braced lists), so with it the literal arrives as a character pack (the GNU
// form, which it handles) and is converted the same way.
namespace cp866 {
template <char... Cs> struct Chars {
    static constexpr char text[sizeof...(Cs) + 1] = {Cs..., 0};
};
} // namespace cp866
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-string-literal-operator-template"
template <typename C, C... Cs> constexpr const char* operator""_cp() {
    return cp866::Converted<cp866::Utf8Literal<sizeof...(Cs) + 1>(cp866::Chars<Cs...>::text)>::value
        .data();
}
#pragma clang diagnostic pop
#else
template <cp866::Utf8Literal L> constexpr const char* operator""_cp() {
    return cp866::Converted<L>::value.data();
}
#endif

// A printf-style format literal in UTF-8 with its arguments, for a call that formats CP866 text:
// logMessage(log, CP_FMT("Звоним %s", name)) passes "Звоним %s"_cp and then the arguments. The
// compiler checks the arguments against the literal (a converted text is no literal, so the
// format attribute of the callee cannot); the check is never evaluated.
namespace cp866 {
[[gnu::format(printf, 1, 2)]] inline int checkFormat(const char*, ...) {
    return 0;
}
} // namespace cp866
#define CP_FMT(fmt, ...)                                                                           \
    (static_cast<void>(sizeof(::kolok::cp866::checkFormat(fmt __VA_OPT__(, ) __VA_ARGS__))),       \
     fmt##_cp) __VA_OPT__(, ) __VA_ARGS__

// Run-time conversions. Bytes without a counterpart become '?'.
std::string cp866FromUtf8(std::string_view utf8);
std::string utf8FromCp866(std::string_view cp866);

// CP866 text to the character set of the terminal or locale: UTF-8 locales and the plain
// "C" locale get UTF-8; an 8-bit Cyrillic locale gets its own set.
std::string cp866ToTerminal(std::string_view cp866);

// Prints CP866 text on a stdio stream in the terminal's character set.
void printCp866(std::FILE* stream, std::string_view cp866);

} // namespace kolok
