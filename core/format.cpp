#include "core/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kolok {

namespace {

struct Out {
    char* p;
    std::size_t left; // room for bytes, the NUL excluded
    std::size_t n = 0;
    void put(char c) {
        if (left) {
            *p++ = c;
            --left;
            ++n;
        }
    }
    void put(const char* s, std::size_t len) {
        if (len > left) len = left;
        std::memcpy(p, s, len);
        p += len;
        left -= len;
        n += len;
    }
    void pad(char c, int count) {
        for (; count > 0; --count)
            put(c);
    }
};

enum class Length { None, Hh, H, L, Ll, Z, J, T };

} // namespace

int formatText(char* out, std::size_t size, const char* format, std::va_list argsIn) {
    if (size == 0) return -1;
    std::va_list args, pristine;
    va_copy(args, argsIn);
    va_copy(pristine, argsIn);
    Out o{out, size - 1};
    bool fallback = false;
    for (const char* f = format; *f && !fallback;) {
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const std::size_t len = next ? static_cast<std::size_t>(next - f) : std::strlen(f);
            o.put(f, len);
            f += len;
            continue;
        }
        ++f;
        bool left = false, plus = false, space = false, zero = false;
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
        int width = 0, precision = -1;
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
        Length len = Length::None;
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
            char digits[32];
            int nd = 0;
            const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
            const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            // Constant divisors, so that the compiler multiplies instead of dividing.
            if (base == 10 && magnitude <= 0xFFFFFFFFu) {
                for (std::uint32_t m = static_cast<std::uint32_t>(magnitude); m; m /= 10)
                    digits[nd++] = static_cast<char>('0' + m % 10);
            } else if (base == 10) {
                for (std::uint64_t m = magnitude; m; m /= 10)
                    digits[nd++] = static_cast<char>('0' + m % 10);
            } else if (base == 16) {
                for (std::uint64_t m = magnitude; m; m >>= 4)
                    digits[nd++] = set[m & 15];
            } else {
                for (std::uint64_t m = magnitude; m; m >>= 3)
                    digits[nd++] = set[m & 7];
            }
            if (nd == 0 && precision != 0) digits[nd++] = '0';
            const int zeros = precision > nd ? precision - nd : 0;
            const char sign = !isSigned ? 0 : negative ? '-' : plus ? '+' : space ? ' ' : 0;
            const int body = nd + zeros + (sign ? 1 : 0);
            const int padding = width > body ? width - body : 0;
            const bool zeroPad = zero && !left && precision < 0;
            if (!left && !zeroPad) o.pad(' ', padding);
            if (sign) o.put(sign);
            if (zeroPad) o.pad('0', padding);
            o.pad('0', zeros);
            char ordered[32];
            for (int k = 0; k < nd; ++k)
                ordered[k] = digits[nd - 1 - k];
            o.put(ordered, static_cast<std::size_t>(nd));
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
        result = static_cast<int>(o.n);
    }
    va_end(args);
    va_end(pristine);
    return result;
}

} // namespace kolok
