#include "nodelist/nodelist_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kolok::ndx {

namespace {

constexpr std::size_t kReadBlock = 1 << 18;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHeadRoom = kPage;   // for the unread part before new input
constexpr std::size_t kScanStretch = 4096; // bytes searched for line ends at a time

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

NodelistLineReader::NodelistLineReader(Source source, std::uint64_t offset)
    : source_(std::move(source)), buffer_(kPage + kHeadRoom + kReadBlock), data_(buffer_.data()),
      endOffset_(offset), ends_(kScanStretch) {}

void NodelistLineReader::scanLineEnds() {
    std::size_t at = std::max(scanned_, begin_);
    const std::size_t to = std::min(end_, at + kScanStretch);
    std::uint32_t* out = ends_.data();
    std::size_t count = 0;
#if defined(__SSE2__)
    // 64 bytes at a time: a bit per byte that is a line end, the bits taken lowest first.
    const __m128i lf = _mm_set1_epi8('\n');
    auto bits = [&](std::size_t i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + i));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))));
    };
    for (; at + 64 <= to; at += 64) {
        std::uint64_t m =
            bits(at) | bits(at + 16) << 16 | bits(at + 32) << 32 | bits(at + 48) << 48;
        while (m) {
            out[count++] =
                static_cast<std::uint32_t>(at + static_cast<unsigned>(__builtin_ctzll(m)));
            m &= m - 1;
        }
    }
#endif
    for (; at < to; ++at)
        if (data_[at] == '\n') out[count++] = static_cast<std::uint32_t>(at);
    scanned_ = to;
    nextEnd_ = 0;
    endCount_ = count;
}

std::size_t NodelistLineReader::findLineEnd() {
    for (;;) {
        while (nextEnd_ < endCount_) {
            const std::size_t at = ends_[nextEnd_];
            if (at >= begin_) return at;
            ++nextEnd_;
        }
        if (std::max(scanned_, begin_) >= end_) return std::string_view::npos;
        scanLineEnds();
    }
}

bool NodelistLineReader::fill() {
    if (eof_) return false;
    // New input is read to a page-aligned place, in whole blocks, so that it lies as it lies
    // in the file's pages: the kernel's copy from its page cache is several times slower when
    // the destination is a few bytes off that alignment (as an allocation's start is). The
    // unread part (the start of a line: more is read only when it holds no line end, and a
    // part longer than a line is cut first) goes right before that place.
    const std::size_t unread = end_ - begin_;
    const auto misalign = reinterpret_cast<std::uintptr_t>(buffer_.data()) % kPage;
    const std::size_t area = (misalign ? kPage - misalign : 0) + kHeadRoom;
    const bool aligned = unread <= kHeadRoom && area + kReadBlock <= buffer_.size();
    const std::size_t to = aligned ? area - unread : 0;
    if (to != begin_) {
        std::memmove(buffer_.data() + to, buffer_.data() + begin_, unread);
        scanned_ = scanned_ > begin_ ? to + (scanned_ - begin_) : to;
        begin_ = to;
        end_ = to + unread;
    }
    nextEnd_ = endCount_ = 0; // every line end found is taken when more is read
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    data_ = buffer_.data();
    const std::size_t size = aligned ? kReadBlock : buffer_.size() - end_;
    const long n = source_(buffer_.data() + end_, size);
    if (n <= 0) {
        failed_ = n < 0;
        error_ = failed_ ? errno : 0;
        eof_ = true;
        return false;
    }
    // A Ctrl-Z ends the text: what follows it is never read.
    const char* mark = static_cast<const char*>(
        std::memchr(buffer_.data() + end_, '\x1a', static_cast<std::size_t>(n)));
    const std::size_t taken = mark ? static_cast<std::size_t>(mark - (buffer_.data() + end_))
                                   : static_cast<std::size_t>(n);
    end_ += taken;
    endOffset_ += taken;
    if (mark) eof_ = true;
    return true;
}

bool NodelistLineReader::skipToLineEnd() {
    for (;;) {
        const std::size_t at = findLineEnd();
        if (at != std::string_view::npos) {
            begin_ = at + 1;
            ++nextEnd_;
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
        const std::size_t at = findLineEnd();
        const bool nl = at != std::string_view::npos;
        std::size_t len = nl ? at - begin_ : avail;
        // Without its end in the buffer a line is taken once it is too long for sure: a CR
        // right after the limit may still be followed by the LF that ends a whole line.
        const bool tooLong = len > kNodelistLineLimit + 1 ||
                             (len == kNodelistLineLimit + 1 && start[kNodelistLineLimit] != '\r');
        if (nl || eof_ || tooLong) {
            if (!nl && avail == 0) return false; // nothing left
            line.offset = endOffset_ - (end_ - begin_);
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
            begin_ = nl ? at + 1 : end_;
            if (nl) ++nextEnd_;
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
