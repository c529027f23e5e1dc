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

bool NodelistLineReader::nextSlow(NodelistLine& line) {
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

ParsedLine parseNodelistLineGeneral(std::string_view text) {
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
