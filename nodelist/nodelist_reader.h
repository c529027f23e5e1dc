// Reading FTN nodelists and point lists (the indexer's side): splitting a file into lines with
// their byte offsets, and recognising the lines that define an address.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolok::ndx {

namespace detail {

// An allocator that leaves new elements uninitialised: a read buffer is written before it is
// read, and its pages are then set up by the thread that first fills it.
template <class T> struct UninitialisedAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = UninitialisedAllocator<U>; };
    UninitialisedAllocator() = default;
    template <class U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

} // namespace detail

// Characters of one line that are looked at (the rest of a longer line is skipped).
inline constexpr std::size_t kNodelistLineLimit = 511;

struct NodelistLine {
    std::string_view text;    // without the line end (LF or CR LF), at most kNodelistLineLimit
    std::uint64_t offset = 0; // byte offset of the line's start in the file
    bool cut = false;         // the line was longer than kNodelistLineLimit
};

// Splits a byte stream into lines. A Ctrl-Z (the end-of-file mark of DOS text files) ends the
// input.
class NodelistLineReader {
  public:
    // Fills a buffer; returns the bytes read, 0 at the end, negative on an error (errno tells
    // which).
    using Source = std::function<long(char* buffer, std::size_t size)>;
    // offset: where in the file the source begins (the lines' offsets count from it).
    explicit NodelistLineReader(Source source, std::uint64_t offset = 0);

    // The next line; false at the end of the input. The text stays valid until the next call.
    bool next(NodelistLine& line) {
        // Most lines are whole in the buffer, short, and their end is found already: taken
        // here without a call.
        if (nextEnd_ < endCount_ && ends_[nextEnd_] >= begin_) {
            const std::size_t at = ends_[nextEnd_];
            const char* start = data_ + begin_;
            std::size_t len = at - begin_;
            if (len > 0 && start[len - 1] == '\r') --len;
            if (len <= kNodelistLineLimit) {
                line.offset = endOffset_ - (end_ - begin_);
                line.cut = false;
                line.text = std::string_view(start, len);
                begin_ = at + 1;
                ++nextEnd_;
                return true;
            }
        }
        return nextSlow(line);
    }
    bool failed() const { return failed_; }
    int error() const { return error_; } // errno of the failed read

  private:
    bool nextSlow(NodelistLine& line); // a line at the buffer's end, a long line, the end
    bool fill(); // reads more input after the unread part; false when nothing more came
    bool skipToLineEnd();
    // Position of the first line end at or after begin_ in the buffer; npos: none there.
    std::size_t findLineEnd();
    void scanLineEnds(); // finds the line ends of the next stretch of the buffer

    Source source_;
    std::vector<char, detail::UninitialisedAllocator<char>> buffer_;
    const char* data_ = nullptr;      // buffer_.data()
    std::size_t begin_ = 0, end_ = 0; // unread part of the buffer
    std::uint64_t endOffset_ = 0;     // file offset of buffer_[end_]
    bool eof_ = false, failed_ = false;
    int error_ = 0;
    std::string cutText_;
    // Line ends are searched for a stretch of the buffer at a time, in one pass over its
    // bytes: ends_[nextEnd_, endCount_) are those of [begin_, scanned_) not yet taken.
    std::vector<std::uint32_t> ends_;
    std::size_t nextEnd_ = 0, endCount_ = 0, scanned_ = 0;
};

enum class LineKind { Empty, Node, Host, Region, Zone, Point, Boss, Illegal };

struct ParsedLine {
    LineKind kind = LineKind::Empty;
    std::uint16_t number = 0;                  // node, net, region, zone or point number
    std::uint16_t zone = 0, net = 0, node = 0; // the address of a Boss line
};

// Recognises a line: the text after ";" is a comment; keywords are compared without regard to
// case; blanks around the keyword and the number are allowed. Node lines have no keyword or
// Hold, Hub, Pvt, Down; the number must be followed by ",". A Boss line gives zone:net/node
// (zone at most 4095).
//
// parseNodelistLine tries a short pass for the common form first (inline: it runs for every
// line) and leaves everything else to parseNodelistLineGeneral, which handles every line alone;
// both give the same result on every line.
ParsedLine parseNodelistLineGeneral(std::string_view text);

namespace detail {

// Up to eight bytes as one little-endian number (the first byte lowest), each byte ORed with
// 0x20 (ASCII letters in lower case).
constexpr std::uint64_t lowerWord(std::string_view word) {
    std::uint64_t v = 0;
    for (std::size_t i = word.size(); i > 0; --i)
        v = (v << 8) | static_cast<unsigned char>(word[i - 1] | 0x20);
    return v;
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::uint64_t kPvt = lowerWord("pvt"), kHub = lowerWord("hub"), kHold = lowerWord("hold"),
                        kDown = lowerWord("down"), kHost = lowerWord("host"),
                        kZone = lowerWord("zone"), kRegion = lowerWord("region"),
                        kPoint = lowerWord("point");

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Index of the first byte equal to c (8 when there is none).
inline unsigned firstByte(std::uint64_t v, unsigned char c) {
    const std::uint64_t x = v ^ (kOnes * c);
    const std::uint64_t zero = (x - kOnes) & ~x & kHighBits; // exact up to the first zero byte
    return zero ? static_cast<unsigned>(__builtin_ctzll(zero)) / 8 : 8;
}

} // namespace detail

[[gnu::always_inline]] inline ParsedLine parseNodelistLine(std::string_view text) {
    // Most lines have the form "[keyword],number," without blanks and are longer than 16
    // bytes: recognised here from two 8-byte words without a loop. Anything else (and any
    // doubt about it) takes the general path.
    using namespace detail;
    if constexpr (std::endian::native == std::endian::little) {
        if (text.size() >= 16) {
            const char* t = text.data();
            const std::uint64_t head = load8(t);
            const unsigned comma = firstByte(head, ',');
            if (comma <= 6) {
                // The keyword in lower case (letters only can match one of the names below).
                const std::uint64_t keep = (std::uint64_t{1} << (8 * comma)) - 1;
                const std::uint64_t word = (head | (kOnes * 0x20)) & keep;
                LineKind kind = LineKind::Illegal;
                if (word == 0 || word == kPvt || word == kHub || word == kHold || word == kDown)
                    kind = LineKind::Node;
                else if (word == kHost)
                    kind = LineKind::Host;
                else if (word == kZone)
                    kind = LineKind::Zone;
                else if (word == kRegion)
                    kind = LineKind::Region;
                else if (word == kPoint)
                    kind = LineKind::Point;
                // Up to six digits and a comma follow (within the first 16 bytes).
                const std::uint64_t digits = load8(t + comma + 1) ^ (kOnes * '0');
                const std::uint64_t notDigit =
                    (((digits & ~kHighBits) + kOnes * (0x80 - 10)) | digits) & kHighBits;
                const unsigned count =
                    notDigit ? static_cast<unsigned>(__builtin_ctzll(notDigit)) / 8 : 8;
                if (kind != LineKind::Illegal && count >= 1 && count <= 6 &&
                    t[comma + 1 + count] == ',') {
                    // The digits, first one highest, moved to the top bytes and summed up in
                    // pairs, fours and eights.
                    std::uint64_t v = digits << (8 * (8 - count));
                    v = v * 10 + (v >> 8);
                    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
                         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
                        32;
                    if (v <= 0xFFFF) {
                        ParsedLine fast;
                        fast.kind = kind;
                        fast.number = static_cast<std::uint16_t>(v);
                        return fast;
                    }
                }
            }
        }
    }
    return parseNodelistLineGeneral(text);
}

} // namespace kolok::ndx
