#include "core/helpers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "core/log.h"
#include "platform/cp866.h"
#include "platform/files.h"

namespace kolok {

std::string MAKETIME(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t m = seconds / 60;
    char block[32];
    if (m < 100)
        std::snprintf(block, sizeof block, "%02u:%02u", static_cast<unsigned>(m),
                      static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(block, sizeof block, "%5lld", static_cast<long long>(m));
    return block;
}

std::string STRTIME(std::int64_t t, bool date) {
    char block[64];
    if (date) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        if (!::localtime_r(&tt, &tm)) return {};
        // English names whatever the locale.
        static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(block, sizeof block, "%s %02d %s %02d:%02d:%02d", days[tm.tm_wday % 7],
                      tm.tm_mday, months[tm.tm_mon % 12], tm.tm_hour, tm.tm_min, tm.tm_sec);
        return block;
    }
    if (t < 0) t = 0;
    const long long d = t / 86400, h = (t / 3600) % 24, m = (t / 60) % 60, s = t % 60;
    std::string out;
    if (d) out += std::to_string(d) + "-";
    if (h || d) {
        std::snprintf(block, sizeof block, "%02lld:", h);
        out += block;
    }
    std::snprintf(block, sizeof block, "%02lld:%02lld", m, s);
    return out + block;
}

std::string STRBIG(std::uint64_t size) {
    char block[32];
    if (size < 1000) {
        std::snprintf(block, sizeof block, "%llu", static_cast<unsigned long long>(size));
        return block;
    }
    const std::uint64_t k = size / 1024, r = size % 1024;
    if (k < 1000) {
        std::snprintf(block, sizeof block, "%lluK",
                      static_cast<unsigned long long>(k + (r > 511 ? 1 : 0)));
        return block;
    }
    const std::uint64_t mb = size / 1048576 + (size % 1048576 >= 524288 ? 1 : 0);
    std::snprintf(block, sizeof block, "%lluM", static_cast<unsigned long long>(mb));
    return block;
}

std::int32_t STRHASH(std::string_view text) {
    std::uint32_t h = 0;
    for (char ch : text) {
        const std::int32_t c = static_cast<signed char>(ch);
        h = (h << 1) ^ static_cast<std::uint32_t>(c);
    }
    return static_cast<std::int32_t>(h);
}

namespace {

unsigned char lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

bool isLatin(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

int BEGIN(std::string_view prefix, std::string_view text) {
    if (prefix.size() > text.size()) return 0;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(prefix[i]) != lower(text[i])) return 0;
    return 1;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int INCLUDESTR(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return 0;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (BEGIN(part, text.substr(i))) return 1;
    return 0;
}

void capitalize(std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::size_t i = slash == std::string::npos ? 0 : slash + 1;
    bool afterLetter = false;
    for (; i < path.size(); ++i) {
        char& c = path[i];
        if (!isLatin(c)) {
            afterLetter = false;
            continue;
        }
        c = static_cast<char>(lower(c));
        if (!afterLetter) c = static_cast<char>(c - 32);
        afterLetter = true;
    }
}

int MAKEPATH(std::string_view pathIn) {
    std::string path(pathIn);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) return 0;
    int state = directoryState(path);
    if (state == 0) return 0;
    if (state == ENOTDIR) return 5;
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        int p = directoryState(parent);
        if (p == ENOTDIR) return 5;
        if (p != 0) {
            int rc = MAKEPATH(parent);
            if (rc) return rc;
        }
    }
    int rc = makeDirectory(path);
    if (rc == EEXIST && directoryState(path) == 0) return 0; // made by someone else meanwhile
    return rc;
}

int MAKEFILEPATH(std::string_view file) {
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string_view::npos) return 0;
    if (slash == 0) return 0; // a file in the root
    return MAKEPATH(file.substr(0, slash + 1));
}

void STRITEM(std::ostream& out, std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 32) {
            out.put(ch);
        } else {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.write(esc, 4);
        }
    }
}

void STRITEM(std::ostream& out, const char* text) {
    if (!text)
        out << "<NULL>";
    else
        STRITEM(out, std::string_view(text));
}

int todayMessageIndex(int a, int b, int c, int draw, int month, int day) {
    int index = 0;
    if (b != 0 && draw < a) {
        if (month == 5 && day == 29)
            index = 1;
        else if (month == 4 && day == 1)
            index = 2;
        else if (month == 12 && day == 31)
            index = 3;
        else if (month == 1 && day == 7)
            index = 4;
    }
    return index < c ? index : 0;
}

const char* greetingText(int index) {
    switch (index) {
    case 1:
        return "!А у Yorvel`а день рождения! Пора пить пиво. :-)"_cp;
    case 2:
        return "!1 апреля никому не верь! ;-)"_cp;
    case 3:
        return "!А сегодня Новый Год. Пора домой! :-)"_cp;
    case 4:
        return "!С Рождеством Христовым! :-)"_cp;
    default:
        return "!Ку, pодной! Поехали... :-)"_cp;
    }
}

int TODAYMESSAGE(int a, int b, int c) {
    int draw = 0;
    if (b > 0) {
        thread_local std::minstd_rand rng{std::random_device{}()};
        draw = static_cast<int>(rng() % static_cast<unsigned>(b));
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return todayMessageIndex(a, b, c, draw, tm.tm_mon + 1, tm.tm_mday);
}

std::string SYSERR() {
    return errorText(errno);
}

void reportSystemError(Log* log, int code) {
    std::string text = errorText(code);
    auto report = [&](const std::string& line) {
        if (log)
            logMessage(*log, "%s", line.c_str());
        else
            printCp866(stdout, line + "\n");
    };
    report("Linux ошибка:"_cp);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        report("  " + text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
}

} // namespace kolok
