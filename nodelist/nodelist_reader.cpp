#include "nodelist/nodelist_reader.h"

#include <cctype>
#include <cstring>

namespace kolok::ndx {

namespace {

constexpr std::size_t kReadBlock = 1 << 16;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool keywordIs(std::string_view keyword, std::string_view lower) {
    if (keyword.size() != lower.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(keyword[i])) != lower[i]) return false;
    return true;
}

// Decimal number of at most 65535 at the start of s; moves s past it.
bool takeNumber(std::string_view& s, std::uint32_t limit, std::uint16_t& value) {
    std::size_t i = 0;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
        if (v > limit) return false;
        ++i;
    }
    if (i == 0) return false;
    value = static_cast<std::uint16_t>(v);
    s.remove_prefix(i);
    return true;
}

} // namespace

NodelistLineReader::NodelistLineReader(Source source)
    : source_(std::move(source)), buffer_(kReadBlock) {}

bool NodelistLineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) { // keep the unread part at the front
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        bufferOffset_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const long n = source_(buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) {
        failed_ = n < 0;
        eof_ = true;
        return false;
    }
    // A Ctrl-Z ends the text: what follows it is never read.
    const char* mark = static_cast<const char*>(
        std::memchr(buffer_.data() + end_, '\x1a', static_cast<std::size_t>(n)));
    if (mark) {
        end_ = static_cast<std::size_t>(mark - buffer_.data());
        eof_ = true;
        return true;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
}

bool NodelistLineReader::skipToLineEnd() {
    for (;;) {
        const char* nl =
            static_cast<const char*>(std::memchr(buffer_.data() + begin_, '\n', end_ - begin_));
        if (nl) {
            begin_ = static_cast<std::size_t>(nl - buffer_.data()) + 1;
            return true;
        }
        begin_ = end_;
        if (!fill()) return false;
    }
}

bool NodelistLineReader::next(NodelistLine& line) {
    for (;;) {
        const std::size_t avail = end_ - begin_;
        const char* start = buffer_.data() + begin_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        std::size_t len = nl ? static_cast<std::size_t>(nl - start) : avail;
        if (nl || eof_ || len > kNodelistLineLimit) {
            if (!nl && avail == 0) return false; // nothing left
            line.offset = bufferOffset_ + begin_;
            line.cut = false;
            if (len > 0 && start[len - 1] == '\r' && len - 1 <= kNodelistLineLimit) --len;
            if (len > kNodelistLineLimit) {
                // Keep the first part, skip the rest of the line.
                cutText_.assign(start, kNodelistLineLimit);
                line.text = cutText_;
                line.cut = true;
                begin_ += kNodelistLineLimit;
                skipToLineEnd();
                return true;
            }
            line.text = std::string_view(start, len);
            begin_ = nl ? static_cast<std::size_t>(nl - buffer_.data()) + 1 : end_;
            return true;
        }
        if (!fill() && end_ == begin_) return false;
    }
}

ParsedLine parseNodelistLine(std::string_view text) {
    ParsedLine out;
    if (std::size_t semi = text.find(';'); semi != std::string_view::npos)
        text = text.substr(0, semi);
    text = trim(text);
    if (text.empty()) return out;
    out.kind = LineKind::Illegal;
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return out;
    const std::string_view keyword = trim(text.substr(0, comma));
    std::string_view rest = text.substr(comma + 1);
    while (!rest.empty() && isBlank(rest.front()))
        rest.remove_prefix(1);

    if (keywordIs(keyword, "boss")) {
        std::string_view a = rest;
        std::uint16_t z, n, f;
        if (!takeNumber(a, 4095, z) || a.empty() || a.front() != ':') return out;
        a.remove_prefix(1);
        if (!takeNumber(a, 0xFFFF, n) || a.empty() || a.front() != '/') return out;
        a.remove_prefix(1);
        if (!takeNumber(a, 0xFFFF, f)) return out;
        if (!a.empty() && a.front() != ',' && a.front() != '@' && !isBlank(a.front())) return out;
        out = {LineKind::Boss, 0, z, n, f};
        return out;
    }

    LineKind kind;
    if (keyword.empty() || keywordIs(keyword, "hold") || keywordIs(keyword, "hub") ||
        keywordIs(keyword, "pvt") || keywordIs(keyword, "down"))
        kind = LineKind::Node;
    else if (keywordIs(keyword, "host"))
        kind = LineKind::Host;
    else if (keywordIs(keyword, "region"))
        kind = LineKind::Region;
    else if (keywordIs(keyword, "zone"))
        kind = LineKind::Zone;
    else if (keywordIs(keyword, "point"))
        kind = LineKind::Point;
    else
        return out;

    std::uint16_t number;
    if (!takeNumber(rest, 0xFFFF, number)) return out;
    while (!rest.empty() && isBlank(rest.front()))
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() != ',') return out;
    out.kind = kind;
    out.number = number;
    return out;
}

} // namespace kolok::ndx
