#include "session/binkp_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/md5.h"

namespace kolok::binkp {

namespace {

constexpr const char* kNames[kCommandCount] = {"M_NUL", "M_ADR", "M_PWD", "M_FILE",
                                               "M_OK",  "M_EOB", "M_GOT", "M_ERR",
                                               "M_BSY", "M_GET", "M_SKIP"};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The blank-separated words of a text (runs of blanks count as one).
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// A decimal number of digits only (a leading '-' when negative is allowed), within 63 bits.
std::optional<std::int64_t> number(std::string_view s, bool negative = false) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::size_t i = 0;
    if (negative && s[0] == '-') i = 1;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return i ? -v : v;
}

} // namespace

const char* commandName(std::uint8_t command) {
    return command < kCommandCount ? kNames[command] : "M_?";
}

std::string commandFrame(Command command, std::string_view args) {
    if (args.size() > kMaxBody - 1) args = args.substr(0, kMaxBody - 1);
    const std::size_t length = args.size() + 1;
    std::string f;
    f.reserve(length + 2);
    f += static_cast<char>(0x80 | length >> 8);
    f += static_cast<char>(length & 0xFF);
    f += static_cast<char>(command);
    f.append(args);
    return f;
}

void dataHeader(std::size_t length, std::uint8_t out[2]) {
    out[0] = static_cast<std::uint8_t>(length >> 8 & 0x7F);
    out[1] = static_cast<std::uint8_t>(length & 0xFF);
}

std::size_t FrameReader::take(const std::uint8_t* data, std::size_t length) {
    if (ready_) {
        ready_ = false;
        frame_.args.clear();
        frame_.data.clear();
    }
    std::size_t used = 0;
    while (used < length && header_ < 2) {
        head_[header_++] = data[used++];
        if (header_ == 2) {
            need_ = static_cast<std::size_t>((head_[0] & 0x7F) << 8 | head_[1]);
            frame_.command = head_[0] & 0x80;
            have_ = 0;
            frame_.data.clear();
            frame_.data.reserve(need_);
        }
    }
    if (header_ < 2) return used;
    const std::size_t n = std::min(length - used, need_ - have_);
    frame_.data.append(reinterpret_cast<const char*>(data + used), n);
    have_ += n;
    used += n;
    if (have_ < need_) return used;
    header_ = 0;
    have_ = 0;
    ready_ = true;
    if (frame_.command) {
        // An empty command frame names no command: it reads as an unknown one.
        frame_.id = frame_.data.empty() ? 0xFF : static_cast<std::uint8_t>(frame_.data[0]);
        frame_.args = frame_.data.empty() ? std::string() : frame_.data.substr(1);
        frame_.data.clear();
        while (!frame_.args.empty() && frame_.args.back() == '\0')
            frame_.args.pop_back();
    }
    return used;
}

std::string escapeName(std::string_view name) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '\\') {
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
        } else {
            s += ch;
        }
    }
    return s;
}

std::string unescapeName(std::string_view name) {
    std::string s;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && (name[i + 1] == 'x' || name[i + 1] == 'X')) {
            const int hi = hexDigit(name[i + 2]), lo = hexDigit(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                s += static_cast<char>(hi << 4 | lo);
                i += 3;
                continue;
            }
        }
        s += name[i];
    }
    return s;
}

std::optional<FileId> parseFileId(std::string_view args) {
    const auto w = words(args);
    if (w.size() < 3) return std::nullopt;
    FileId f;
    f.name = unescapeName(w[0]);
    const auto size = number(w[1]), time = number(w[2]);
    if (!size || !time || f.name.empty()) return std::nullopt;
    f.size = *size;
    f.time = *time;
    return f;
}

std::optional<FileOffer> parseFileOffer(std::string_view args) {
    const auto w = words(args);
    if (w.size() < 4) return std::nullopt;
    auto id = parseFileId(args);
    const auto offset = number(w[3], true);
    if (!id || !offset || *offset < -1 || *offset > id->size) return std::nullopt;
    return FileOffer{std::move(*id), *offset};
}

std::string formatFileId(const FileId& f) {
    return escapeName(f.name) + " " + std::to_string(f.size) + " " + std::to_string(f.time);
}

std::string formatFileOffer(const FileOffer& f) {
    return formatFileId(f.file) + " " + std::to_string(f.offset);
}

InfoLine parseInfo(std::string_view args) {
    InfoLine l;
    const std::size_t blank = args.find(' ');
    l.key = std::string(args.substr(0, blank));
    if (blank != std::string_view::npos) {
        std::size_t v = blank;
        while (v < args.size() && args[v] == ' ')
            ++v;
        l.value = std::string(args.substr(v));
    }
    return l;
}

std::vector<std::string> optionWords(std::string_view value) {
    std::vector<std::string> out;
    for (std::string_view w : words(value))
        out.emplace_back(w);
    return out;
}

std::optional<std::string> cramChallenge(std::string_view word) {
    if (word.substr(0, 5) != "CRAM-") return std::nullopt;
    word.remove_prefix(5);
    const std::size_t dash = word.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view methods = word.substr(0, dash), hex = word.substr(dash + 1);
    bool md5Named = false;
    while (!methods.empty()) {
        const std::size_t slash = methods.find('/');
        md5Named = md5Named || methods.substr(0, slash) == "MD5";
        methods = slash == std::string_view::npos ? std::string_view() : methods.substr(slash + 1);
    }
    std::string bytes;
    if (!md5Named || hex.empty() || hex.size() > 128 || !bytesOfHex(hex, bytes))
        return std::nullopt;
    return bytes;
}

std::string cramAnswer(std::string_view password, std::string_view challenge) {
    return "CRAM-MD5-" + hexOf(hmacMd5(password, challenge));
}

bool isCramAnswer(std::string_view args) {
    return args.substr(0, 9) == "CRAM-MD5-";
}

int binkpVersion(std::string_view value) {
    for (std::string_view w : words(value)) {
        if (w.substr(0, 6) != "binkp/") continue;
        w.remove_prefix(6);
        int major = 0, minor = 0;
        const auto r = std::from_chars(w.data(), w.data() + w.size(), major);
        if (r.ec != std::errc{} || r.ptr == w.data() + w.size() || *r.ptr != '.') continue;
        const auto r2 = std::from_chars(r.ptr + 1, w.data() + w.size(), minor);
        if (r2.ec != std::errc{} || major > 99 || minor > 9) continue;
        return major * 10 + minor;
    }
    return 10;
}

} // namespace kolok::binkp
