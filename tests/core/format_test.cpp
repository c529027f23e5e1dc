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

std::string oursCut(std::size_t size, const char* format, ...) {
    char block[64];
    std::va_list args;
    va_start(args, format);
    int n = formatText(block, size, format, args);
    va_end(args);
    return std::to_string(n) + ":" + block;
}

template <class... A> std::string theirsCut(std::size_t size, const char* format, A... a) {
    char block[64];
    int n = std::snprintf(block, size, format, a...);
    return std::to_string(std::min<std::size_t>(n, size - 1)) + ":" + block;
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

// Pieces of every length up to 40 bytes, between conversions and at the ends, and numbers
// around every change in their digit count.
TEST(Format, MatchesTheCLibraryForEveryPieceLength) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string piece = text.substr(0, n);
        const std::string format = piece + "%d" + piece + "%s" + piece;
        SAME(format.c_str(), -7, piece.c_str());
    }
    for (unsigned long long v = 1; v != 0 && v < ULLONG_MAX / 10; v *= 10) {
        SAME("%llu %llu %llu|%lld %lld", v - 1, v, v + 1, -static_cast<long long>(v),
             static_cast<long long>(v) - 1);
        SAME("%llx %llo %llX", v - 1, v, v + 1);
    }
    SAME("%llu %lld %llo %llx", ULLONG_MAX, LLONG_MIN, ULLONG_MAX, ULLONG_MAX);
    SAME("%u %u %d %d", 4294967295u, 0u, INT_MIN, -1);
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
    // Every size cuts the same as the C library: inside pieces of each length and numbers.
    for (std::size_t size = 1; size <= 40; ++size) {
        EXPECT_EQ(oursCut(size, "abcdefghijklmnopqrst%s|%d|%u", "xyz", -1234567, 42u),
                  theirsCut(size, "abcdefghijklmnopqrst%s|%d|%u", "xyz", -1234567, 42u))
            << size;
        EXPECT_EQ(oursCut(size, "ab%sabcdefghijk%5d|%-4x|", "0123456789", -12, 0xabu),
                  theirsCut(size, "ab%sabcdefghijk%5d|%-4x|", "0123456789", -12, 0xabu))
            << size;
    }
}
