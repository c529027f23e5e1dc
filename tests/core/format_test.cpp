#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "core/format.h"

using kolok::formatText;

// Formats are compared with the C library's output; the pragmas silence the checks of
// deliberately odd formats and of the format passed through.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

std::string ours(const char* format, ...) {
    char block[256];
    std::va_list args;
    va_start(args, format);
    int n = formatText(block, sizeof block, format, args);
    va_end(args);
    return n < 0 ? "<error>" : std::string(block, static_cast<std::size_t>(n));
}

template <class... A> std::string theirs(const char* format, A... a) {
    char block[256];
    int n = std::snprintf(block, sizeof block, format, a...);
    return n < 0 ? "<error>" : std::string(block, std::min<std::size_t>(n, sizeof block - 1));
}

#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), theirs(__VA_ARGS__)) << #__VA_ARGS__

} // namespace

TEST(Format, MatchesTheCLibrary) {
    SAME("plain text");
    SAME("%d %i %u", -42, 7, 42u);
    SAME("[%5d] [%-5d] [%05d] [%+d] [% d] [%.3d] [%8.3d] [%-8.3d|]", 42, 42, -42, 42, 42, 7, -7, 7);
    SAME("[%.0d] [%5.0d] [%d]", 0, 0, 0);
    SAME("%d %d", INT_MIN, INT_MAX);
    SAME("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    SAME("%hd %hu %hhd %hhu", 70000, 70000, 300, 300);
    SAME("%zu %zd %jd %td", std::size_t(12345), std::size_t(7), std::intmax_t(-9),
         std::ptrdiff_t(-3));
    SAME("%x %X %08X %lx %o %04o", 0xbeefu, 0xbeefu, 0xabcu, 0xdeadbeefcafeul, 8u, 8u);
    SAME("%02d/%02d/%02d %02d:%02d:%02d", 1, 12, 126, 0, 5, 9);
    SAME("%04x", 0x1234u);
    SAME("[%c] [%3c] [%-3c]", 'a', 'b', 'c');
    SAME("[%s] [%10s] [%-10s] [%.3s] [%10.2s] [%.*s] [%*s]", "abc", "abc", "abc", "abcdef",
         "abcdef", 2, "abcdef", -6, "ab");
    SAME("%s", "Hевозможно откpыть `%s'");
    SAME("100%% done %%%d", 5);
    SAME("%*d|%-*d|", 6, 1, 6, 2);
    // Handed to the C library.
    SAME("%5.2f %e %g", 3.14159, 2.5, 0.0001);
    SAME("%p", reinterpret_cast<void*>(0x1234));
    SAME("%#x %#o", 255u, 8u);
    SAME("[%5%]");
    SAME("[%s]", static_cast<const char*>(nullptr));
    SAME("%Lf", 1.5L);
    SAME("%05s|%03c", "ab", 'x');
    SAME("trailing %");
}

TEST(Format, CutsAtTheBufferSize) {
    char block[8];
    auto cut = [&](const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        int n = formatText(block, sizeof block, format, args);
        va_end(args);
        return std::make_pair(n, std::string(block));
    };
    EXPECT_EQ(cut("%s", "0123456789"), std::make_pair(7, std::string("0123456")));
    EXPECT_EQ(cut("%d%d", 12345, 6789), std::make_pair(7, std::string("1234567")));
    EXPECT_EQ(cut("%f", 12345.678), std::make_pair(7, std::string("12345.6")));
}
