#include "platform/cp866.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>

namespace kolok {

std::string cp866FromUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        } else {
            out += '?';
            ++i;
            continue;
        }
        if (len > 1) {
            if (i + len > s.size()) {
                out += '?';
                break;
            }
            cp = c & (0x7F >> len);
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (cc & 0x3F);
            }
            if (!ok) {
                out += '?';
                ++i;
                continue;
            }
        }
        int b = cp866::fromUnicode(cp);
        out += b < 0 ? '?' : static_cast<char>(b);
        i += len;
    }
    return out;
}

std::string utf8FromCp866(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char b : s) {
        char32_t cp = cp866::toUnicode(b);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

enum class Target { Utf8, Cp866, Iconv };

struct TerminalSet {
    Target target = Target::Utf8;
    std::string codeset;
};

const TerminalSet& terminalSet() {
    static const TerminalSet set = [] {
        TerminalSet t;
        // The program runs in the "C" locale internally; ask the environment's locale.
        const char* env = std::getenv("LC_ALL");
        if (!env || !*env) env = std::getenv("LC_CTYPE");
        if (!env || !*env) env = std::getenv("LANG");
        std::string name = env ? env : "";
        std::string upper;
        for (char c : name)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto has = [&](const char* w) { return upper.find(w) != std::string::npos; };
        if (has("UTF-8") || has("UTF8") || name.empty() || name == "C" || name == "POSIX") {
            t.target = Target::Utf8;
        } else if (has("866")) {
            t.target = Target::Cp866;
        } else if (has("KOI8-U")) {
            t.target = Target::Iconv, t.codeset = "KOI8-U";
        } else if (has("KOI8")) {
            t.target = Target::Iconv, t.codeset = "KOI8-R";
        } else if (has("1251") || has("CP1251")) {
            t.target = Target::Iconv, t.codeset = "CP1251";
        } else if (has("ISO-8859-5") || has("ISO8859-5")) {
            t.target = Target::Iconv, t.codeset = "ISO-8859-5";
        }
        return t;
    }();
    return set;
}

} // namespace

std::string cp866ToTerminal(std::string_view s) {
    const TerminalSet& t = terminalSet();
    if (t.target == Target::Cp866) return std::string(s);
    std::string utf8 = utf8FromCp866(s);
    if (t.target == Target::Utf8) return utf8;
    iconv_t cd = iconv_open((t.codeset + "//TRANSLIT").c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = utf8.data();
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t oLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &o, &oLeft) == static_cast<size_t>(-1)) {
            if (oLeft == 0) break;
            *o++ = '?', --oLeft; // character without counterpart: skip it
            ++in, --inLeft;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - oLeft);
    return out;
}

void printCp866(std::FILE* stream, std::string_view s) {
    std::string t = cp866ToTerminal(s);
    std::fwrite(t.data(), 1, t.size(), stream);
}

} // namespace kolok
