#include "core/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kolok {

namespace {

struct Out {
    char* p;
    char* end; // the last byte: room for the NUL
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void put(const char* s, std::size_t len) {
        const std::size_t room = static_cast<std::size_t>(end - p);
        if (len > room) len = room;
        copy(p, s, len);
        p += len;
    }
    // Most pieces are short: up to 32 bytes are copied without a call, in two overlapping moves.
    static void copy(char* d, const char* s, std::size_t n) {
        if (n >= 8) {
            if (n > 16) {
                if (n > 32) {
                    std::memcpy(d, s, n);
                    return;
                }
                char a[16], b[16];
                std::memcpy(a, s, 16);
                std::memcpy(b, s + n - 16, 16);
                std::memcpy(d, a, 16);
                std::memcpy(d + n - 16, b, 16);
                return;
            }
            std::uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            std::memcpy(d, &a, 8);
            std::memcpy(d + n - 8, &b, 8);
        } else if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            std::memcpy(d, &a, 4);
            std::memcpy(d + n - 4, &b, 4);
        } else if (n > 0) {
            d[0] = s[0];
            d[n / 2] = s[n / 2];
            d[n - 1] = s[n - 1];
        }
    }
    void pad(char c, int count) {
        if (count <= 0) return;
        const std::size_t room = static_cast<std::size_t>(end - p);
        const std::size_t len =
            static_cast<std::size_t>(count) < room ? static_cast<std::size_t>(count) : room;
        std::memset(p, c, len);
        p += len;
    }
};

// "00" to "99", for two decimal digits at a time.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

enum class Length { None, Hh, H, L, Ll, Z, J, T };

} // namespace

int formatText(char* out, std::size_t size, const char* format, std::va_list argsIn) {
    if (size == 0) return -1;
    std::va_list args, pristine;
    va_copy(args, argsIn);
    va_copy(pristine, argsIn);
    Out o{out, out + size - 1};
    bool fallback = false;
    for (const char* f = format; *f && !fallback;) {
        if (*f != '%') {
            const char* next = ::strchrnul(f, '%');
            o.put(f, static_cast<std::size_t>(next - f));
            f = next;
            continue;
        }
        ++f;
        bool left = false, plus = false, space = false, zero = false;
        int width = 0, precision = -1;
        Length len = Length::None;
        // Most conversions come without flags, width, precision or length.
        const char c0 = *f;
        const bool plain = c0 == 'd' || c0 == 's' || c0 == 'u' || c0 == 'x' || c0 == 'c' ||
                           c0 == 'i' || c0 == 'X' || c0 == 'o';
        if (!plain) {
            for (;; ++f) {
                if (*f == '-')
                    left = true;
                else if (*f == '+')
                    plus = true;
                else if (*f == ' ')
                    space = true;
                else if (*f == '0')
                    zero = true;
                else
                    break;
            }
            if (*f == '#') {
                fallback = true;
                break;
            }
            if (*f == '*') {
                width = va_arg(args, int);
                if (width < 0) {
                    left = true;
                    width = width == INT32_MIN ? 0 : -width;
                }
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') {
                    width = width * 10 + (*f++ - '0');
                    if (width > 100000) fallback = true;
                }
            }
            if (*f == '$') fallback = true;
            if (*f == '.') {
                ++f;
                precision = 0;
                if (*f == '*') {
                    precision = va_arg(args, int);
                    if (precision < 0) precision = -1;
                    ++f;
                } else {
                    while (*f >= '0' && *f <= '9') {
                        precision = precision * 10 + (*f++ - '0');
                        if (precision > 100000) fallback = true;
                    }
                }
            }
            if (fallback) break;
            if (*f == 'h') {
                len = f[1] == 'h' ? Length::Hh : Length::H;
                f += len == Length::Hh ? 2 : 1;
            } else if (*f == 'l') {
                len = f[1] == 'l' ? Length::Ll : Length::L;
                f += len == Length::Ll ? 2 : 1;
            } else if (*f == 'z') {
                len = Length::Z;
                ++f;
            } else if (*f == 'j') {
                len = Length::J;
                ++f;
            } else if (*f == 't') {
                len = Length::T;
                ++f;
            }
        }
        const char conv = *f ? *f++ : '\0';
        switch (conv) {
        case '%':
            if (width || precision >= 0 || left || plus || space || zero || len != Length::None)
                fallback = true;
            else
                o.put('%');
            break;
        case 'c': {
            if (len != Length::None || zero) {
                fallback = true;
                break;
            }
            const char c = static_cast<char>(va_arg(args, int));
            if (!left) o.pad(' ', width - 1);
            o.put(c);
            if (left) o.pad(' ', width - 1);
            break;
        }
        case 's': {
            if (len != Length::None || zero) {
                fallback = true;
                break;
            }
            const char* s = va_arg(args, const char*);
            if (!s) {
                fallback = true;
                break;
            }
            const std::size_t n =
                precision >= 0 ? ::strnlen(s, static_cast<std::size_t>(precision)) : std::strlen(s);
            const int padding = width - static_cast<int>(n);
            if (!left) o.pad(' ', padding);
            o.put(s, n);
            if (left) o.pad(' ', padding);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            const bool isSigned = conv == 'd' || conv == 'i';
            std::uint64_t magnitude = 0;
            bool negative = false;
            if (isSigned) {
                std::int64_t v;
                switch (len) {
                case Length::Hh:
                    v = static_cast<signed char>(va_arg(args, int));
                    break;
                case Length::H:
                    v = static_cast<short>(va_arg(args, int));
                    break;
                case Length::L:
                    v = va_arg(args, long);
                    break;
                case Length::Ll:
                    v = va_arg(args, long long);
                    break;
                case Length::Z:
                    v = static_cast<std::int64_t>(va_arg(args, std::size_t));
                    break;
                case Length::J:
                    v = va_arg(args, std::intmax_t);
                    break;
                case Length::T:
                    v = va_arg(args, std::ptrdiff_t);
                    break;
                default:
                    v = va_arg(args, int);
                    break;
                }
                negative = v < 0;
                magnitude =
                    negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            } else {
                switch (len) {
                case Length::Hh:
                    magnitude = static_cast<unsigned char>(va_arg(args, unsigned));
                    break;
                case Length::H:
                    magnitude = static_cast<unsigned short>(va_arg(args, unsigned));
                    break;
                case Length::L:
                    magnitude = va_arg(args, unsigned long);
                    break;
                case Length::Ll:
                    magnitude = va_arg(args, unsigned long long);
                    break;
                case Length::Z:
                    magnitude = va_arg(args, std::size_t);
                    break;
                case Length::J:
                    magnitude = va_arg(args, std::uintmax_t);
                    break;
                case Length::T:
                    magnitude = static_cast<std::uint64_t>(va_arg(args, std::ptrdiff_t));
                    break;
                default:
                    magnitude = va_arg(args, unsigned);
                    break;
                }
            }
            // Digits are written backwards from the end of the buffer.
            char digits[24];
            char* const dend = digits + sizeof digits;
            char* d = dend;
            if (conv == 'x' || conv == 'X') {
                const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                for (std::uint64_t m = magnitude; m; m >>= 4)
                    *--d = set[m & 15];
            } else if (conv == 'o') {
                for (std::uint64_t m = magnitude; m; m >>= 3)
                    *--d = static_cast<char>('0' + (m & 7));
            } else {
                // Constant divisors, so that the compiler multiplies instead of dividing.
                std::uint64_t m = magnitude;
                for (; m > 0xFFFFFFFFu; m /= 10)
                    *--d = static_cast<char>('0' + m % 10);
                std::uint32_t m32 = static_cast<std::uint32_t>(m);
                for (; m32 >= 100; m32 /= 100) {
                    d -= 2;
                    std::memcpy(d, kPairs + 2 * (m32 % 100), 2);
                }
                if (m32 >= 10) {
                    d -= 2;
                    std::memcpy(d, kPairs + 2 * m32, 2);
                } else if (m32 > 0) {
                    *--d = static_cast<char>('0' + m32);
                }
            }
            if (d == dend && precision != 0) *--d = '0';
            const char sign = !isSigned ? 0 : negative ? '-' : plus ? '+' : space ? ' ' : 0;
            if (width == 0 && precision < 0) {
                // No padding: the sign goes in front of the digits (the buffer has room).
                if (sign) *--d = sign;
                o.put(d, static_cast<std::size_t>(dend - d));
                break;
            }
            const int nd = static_cast<int>(dend - d);
            const int zeros = precision > nd ? precision - nd : 0;
            const int body = nd + zeros + (sign ? 1 : 0);
            const int padding = width > body ? width - body : 0;
            const bool zeroPad = zero && !left && precision < 0;
            if (!left && !zeroPad) o.pad(' ', padding);
            if (sign) o.put(sign);
            if (zeroPad) o.pad('0', padding);
            o.pad('0', zeros);
            o.put(d, static_cast<std::size_t>(nd));
            if (left) o.pad(' ', padding);
            break;
        }
        default:
            fallback = true;
            break;
        }
    }
    int result;
    if (fallback) {
        const int n = std::vsnprintf(out, size, format, pristine);
        result = n < 0 ? -1 : (static_cast<std::size_t>(n) < size ? n : static_cast<int>(size - 1));
    } else {
        *o.p = '\0';
        result = static_cast<int>(o.p - out);
    }
    va_end(args);
    va_end(pristine);
    return result;
}

} // namespace kolok
