// The value readers of the configuration: one token each, with their own messages.
#include <cerrno>
#include <climits>

#include "config/reader.h"
#include "core/helpers.h"
#include "platform/cp866.h"
#include "platform/files.h"

namespace kolok {

namespace {

constexpr std::uint32_t kSpeeds[] = {300,   600,   1200,  2400,   4800,   9600,  19200,
                                     38400, 57600, 76800, 115200, 230400, 345600};

bool sameWord(const std::string& a, const char* b) {
    return a.size() == std::string_view(b).size() && BEGIN(b, a);
}

// Decimal digits only; false for anything else or a value beyond 32 bits.
bool decimal(const std::string& t, std::uint32_t& value) {
    if (t.empty()) return false;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX) return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

int CfgReader::speedCode(std::uint32_t speed) {
    for (int i = 0; i < 13; ++i)
        if (kSpeeds[i] == speed) return i + 1;
    return 0;
}

std::uint32_t CfgReader::speedOfCode(int code) {
    return code >= 1 && code <= 13 ? kSpeeds[code - 1] : 0;
}

int CfgReader::expected(const char* what) {
    say(CP_FMT("Вместо `%s' ожидалось `%s' в строке %d\n", token_.c_str(), what, line()));
    return 2;
}

void CfgReader::unexpected(int result) {
    say(CP_FMT("Не ожидали `%s' в строке %d\n", result == 1 ? "EOF" : token_.c_str(), line()));
}

// The end-of-file message of the readers; the section then counts the error as reported.
#define KOLOK_VALUE_EOF(name)                                                                      \
    do {                                                                                           \
        say(CP_FMT("Ожидали `<%s>' нашли EOF в строке %d\n", name, line()));                       \
        return 2;                                                                                  \
    } while (0)

int CfgReader::readString(std::string& out, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    out = token_;
    return 0;
}

int CfgReader::readNumber(std::uint32_t& out, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    std::uint32_t v;
    if (!decimal(token_, v)) {
        say(CP_FMT("Ожидали `<%s>' нашли `%s' в строке %d\n", name, token_.c_str(), line()));
        return 2;
    }
    if (v == 0) {
        say(CP_FMT("Не должно быть нуля в строке %d\n", line()));
        return 2;
    }
    out = v;
    return 0;
}

int CfgReader::finishDirectory(std::string& path, bool create) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    if (!create || sandbox_) return 0;
    if (const int rc = MAKEPATH(path)) {
        say(CP_FMT("Невозможно создать директорий `%s' - %s\n", path.c_str(),
                   errorText(rc == 5 ? ENOTDIR : rc).c_str()));
        say(CP_FMT("Не ожидали `%s' в строке %d\n", token_.c_str(), line()));
        return 2;
    }
    return 0;
}

int CfgReader::readDirectory(std::string& out, const char* name, bool create) {
    if (next()) KOLOK_VALUE_EOF(name);
    std::string path = token_;
    if (const int rc = finishDirectory(path, create)) return rc;
    out = path;
    return 0;
}

int CfgReader::readYesNo(bool& out, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    if (sameWord(token_, "Yes"))
        out = true;
    else if (sameWord(token_, "No"))
        out = false;
    else
        return expected("Yes/No");
    return 0;
}

int CfgReader::readSpeed(int& code, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    std::uint32_t v;
    if (!decimal(token_, v)) return 3;
    lastSpeed_ = v;
    const int c = speedCode(v);
    if (!c) {
        say(CP_FMT("Неизвестная скорость `%s' в строке %d\n", token_.c_str(), line()));
        return 2;
    }
    code = c;
    return 0;
}

int CfgReader::readFlavour(int& out, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    if (sameWord(token_, "Hold"))
        out = Hold;
    else if (sameWord(token_, "Normal"))
        out = Normal;
    else if (sameWord(token_, "Crash"))
        out = Crash;
    else
        return expected("Hold/Normal/Crash");
    return 0;
}

int CfgReader::readAddress(std::vector<FIDOAddress>& list, const FIDOAddress* defaultAddress) {
    if (next()) return 1;
    FIDOAddress a(token_, defaultAddress);
    if (!a.valid) return expected("Адpес"_cp);
    list.push_back(a);
    return 0;
}

int CfgReader::readMode(bool& terminal) {
    if (next()) {
        say(CP_FMT("Вместо `%s' ожидалось `%s' в строке %d\n", "EOF", "Mailer/Terminal", line()));
        return 2;
    }
    if (sameWord(token_, "Terminal"))
        terminal = true;
    else if (sameWord(token_, "Mailer"))
        terminal = false;
    else
        return expected("Mailer/Terminal");
    return 0;
}

int CfgReader::readColour(std::uint8_t& out, const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    const std::string& t = token_;
    std::size_t i = 0;
    unsigned base = 10;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
        i = 1;
    }
    std::uint64_t v = 0;
    const std::size_t first = i;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (d >= base) break;
        if (v < 0x10000) v = v * base + d;
    }
    if (i != t.size() || (i == first && base != 8)) return expected("число"_cp);
    if (v < 1 || v > 255) return expected("число в диапазоне 1-255"_cp);
    out = static_cast<std::uint8_t>(v);
    return 0;
}

int CfgReader::readTime(std::optional<WorkTime>& out, const char* name, const char* badFormat) {
    if (next()) KOLOK_VALUE_EOF(name);
    WorkTime w(token_);
    if (!w.isValid()) {
        say(badFormat, token_.c_str(), line());
        return 2;
    }
    out = std::move(w);
    return 0;
}

int CfgReader::readWord(int& index, const std::vector<const char*>& words, const char* what,
                        const char* name) {
    if (next()) KOLOK_VALUE_EOF(name);
    for (std::size_t i = 0; i < words.size(); ++i)
        if (sameWord(token_, words[i])) {
            index = static_cast<int>(i);
            return 0;
        }
    return expected(what);
}

#undef KOLOK_VALUE_EOF

} // namespace kolok
