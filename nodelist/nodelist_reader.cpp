#include "nodelist/nodelist_reader.h"

#include <algorithm>
#include <cstring>

namespace kolok::ndx {

namespace {

constexpr std::size_t kReadBlock = 1 << 18;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// lower is in lower-case ASCII letters; keyword matches it in either case.
bool keywordIs(std::string_view keyword, std::string_view lower) {
    if (keyword.size() != lower.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if ((keyword[i] | 0x20) != lower[i]) return false;
    return true;
}

// A keyword of up to six letters as one number, as parseNodelistLine builds it.
constexpr std::uint64_t packed(std::string_view word) {
    std::uint64_t v = 0;
    for (char c : word)
        v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

} // namespace

NodelistLineReader::NodelistLineReader(Source source)
    : source_(std::move(source)), buffer_(kReadBlock), data_(buffer_.data()) {}

bool NodelistLineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) { // keep the unread part at the front
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        bufferOffset_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    data_ = buffer_.data();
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
        const char* nl = static_cast<const char*>(std::memchr(data_ + begin_, '\n', end_ - begin_));
        if (nl) {
            begin_ = static_cast<std::size_t>(nl - data_) + 1;
            return true;
        }
        begin_ = end_;
        if (!fill()) return false;
    }
}

bool NodelistLineReader::next(NodelistLine& line) {
    for (;;) {
        const std::size_t avail = end_ - begin_;
        const char* start = data_ + begin_;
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
            begin_ = nl ? static_cast<std::size_t>(nl - data_) + 1 : end_;
            return true;
        }
        if (!fill() && end_ == begin_) return false;
    }
}

ParsedLine parseNodelistLine(std::string_view text) {
    // Most lines have the form "[keyword],number," without blanks: recognised here in one short
    // pass. Anything else (and any doubt about it) takes the general path below.
    {
        const char* t = text.data();
        const std::size_t size = text.size();
        std::uint64_t word = 0; // the keyword's letters in lower case, one byte each
        std::size_t kw = 0;
        for (; kw < size && kw < 6 && t[kw] != ','; ++kw) {
            const char c = static_cast<char>(t[kw] | 0x20);
            if (c < 'a' || c > 'z') break;
            word = (word << 8) | static_cast<unsigned char>(c);
        }
        if (kw < size && t[kw] == ',') {
            LineKind kind = LineKind::Illegal;
            if (kw == 0 || word == packed("pvt") || word == packed("hub") ||
                word == packed("hold") || word == packed("down"))
                kind = LineKind::Node;
            else if (word == packed("host"))
                kind = LineKind::Host;
            else if (word == packed("zone"))
                kind = LineKind::Zone;
            else if (word == packed("region"))
                kind = LineKind::Region;
            else if (word == packed("point"))
                kind = LineKind::Point;
            std::uint32_t v = 0;
            std::size_t i = kw + 1;
            const std::size_t digitsEnd = std::min(size, i + 6);
            for (; i < digitsEnd && t[i] >= '0' && t[i] <= '9'; ++i)
                v = v * 10 + static_cast<std::uint32_t>(t[i] - '0');
            if (kind != LineKind::Illegal && i > kw + 1 && i < size && t[i] == ',' && v <= 0xFFFF) {
                ParsedLine fast;
                fast.kind = kind;
                fast.number = static_cast<std::uint16_t>(v);
                return fast;
            }
        }
    }
    // One pass over the keyword and the number; a ";" (a comment) ends the text wherever it
    // stands, and what follows the number's comma is not looked at.
    ParsedLine out;
    const char* p = text.data();
    const char* const end = p + text.size();
    auto atEnd = [&] { return p == end || *p == ';'; };
    auto skipBlanks = [&] {
        while (p != end && (isBlank(*p) || *p == '\r'))
            ++p;
    };
    skipBlanks();
    if (atEnd()) return out; // empty line or comment
    out.kind = LineKind::Illegal;
    const char* kw = p;
    while (!atEnd() && *p != ',')
        ++p;
    if (atEnd()) return out;
    const char* kwEnd = p;
    while (kwEnd != kw && isBlank(kwEnd[-1]))
        --kwEnd;
    const std::string_view keyword(kw, static_cast<std::size_t>(kwEnd - kw));
    ++p; // the comma
    skipBlanks();
    auto number = [&](std::uint32_t limit, std::uint16_t& value) {
        std::uint32_t v = 0;
        const char* digits = p;
        while (p != end && *p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<std::uint32_t>(*p - '0');
            if (v > limit) return false;
            ++p;
        }
        value = static_cast<std::uint16_t>(v);
        return p != digits;
    };

    if (keywordIs(keyword, "boss")) {
        std::uint16_t z, n, f;
        if (!number(4095, z) || atEnd() || *p != ':') return out;
        ++p;
        if (!number(0xFFFF, n) || atEnd() || *p != '/') return out;
        ++p;
        if (!number(0xFFFF, f)) return out;
        if (!atEnd() && *p != ',' && *p != '@' && !isBlank(*p) && *p != '\r') return out;
        out = {LineKind::Boss, 0, z, n, f};
        return out;
    }

    LineKind kind;
    switch (keyword.size()) {
    case 0:
        kind = LineKind::Node;
        break;
    case 3:
        if (keywordIs(keyword, "hub") || keywordIs(keyword, "pvt"))
            kind = LineKind::Node;
        else
            return out;
        break;
    case 4:
        if (keywordIs(keyword, "hold") || keywordIs(keyword, "down"))
            kind = LineKind::Node;
        else if (keywordIs(keyword, "host"))
            kind = LineKind::Host;
        else if (keywordIs(keyword, "zone"))
            kind = LineKind::Zone;
        else
            return out;
        break;
    case 5:
        if (keywordIs(keyword, "point"))
            kind = LineKind::Point;
        else
            return out;
        break;
    case 6:
        if (keywordIs(keyword, "region"))
            kind = LineKind::Region;
        else
            return out;
        break;
    default:
        return out;
    }
    std::uint16_t value;
    if (!number(0xFFFF, value)) return out;
    while (p != end && isBlank(*p))
        ++p;
    if (atEnd() || *p != ',') return out;
    out.kind = kind;
    out.number = value;
    return out;
}

} // namespace kolok::ndx
