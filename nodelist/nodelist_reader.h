// Reading FTN nodelists and point lists (the indexer's side): splitting a file into lines with
// their byte offsets, and recognising the lines that define an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kolok::ndx {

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
    // Fills a buffer; returns the bytes read, 0 at the end, negative on an error.
    using Source = std::function<long(char* buffer, std::size_t size)>;
    explicit NodelistLineReader(Source source);

    // The next line; false at the end of the input. The text stays valid until the next call.
    bool next(NodelistLine& line);
    bool failed() const { return failed_; }

  private:
    bool fill(); // reads more input after the unread part; false when nothing more came
    bool skipToLineEnd();

    Source source_;
    std::vector<char> buffer_;
    const char* data_ = nullptr;      // buffer_.data()
    std::size_t begin_ = 0, end_ = 0; // unread part of the buffer
    std::uint64_t bufferOffset_ = 0;  // file offset of buffer_[0]
    bool eof_ = false, failed_ = false;
    std::string cutText_;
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
ParsedLine parseNodelistLine(std::string_view text);

} // namespace kolok::ndx
