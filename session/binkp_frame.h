// binkp frames and the arguments of its commands: a frame is a 2-byte big-endian header (the
// top bit set for a command, the low 15 bits the length of what follows) and its bytes; a
// command frame's first byte names the command, the rest is its argument text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolok::binkp {

enum class Command : std::uint8_t {
    Nul = 0,
    Adr = 1,
    Pwd = 2,
    File = 3,
    Ok = 4,
    Eob = 5,
    Got = 6,
    Err = 7,
    Bsy = 8,
    Get = 9,
    Skip = 10,
};
inline constexpr int kCommandCount = 11;
// The command's name as the log shows it ("M_FILE"); "M_?" for a number outside the table.
const char* commandName(std::uint8_t command);

// Longest frame body the header can give.
inline constexpr std::size_t kMaxBody = 0x7FFF;

// A command frame: header, command byte, the argument text (cut to fit one frame).
std::string commandFrame(Command command, std::string_view args);
// The header of a data frame of length bytes (1..kMaxBody).
void dataHeader(std::size_t length, std::uint8_t out[2]);

// A received frame.
struct Frame {
    bool command = false;
    std::uint8_t id = 0; // the command byte (command frames)
    std::string args;    // command: the argument text, trailing NULs dropped
    std::string data;    // data frames: the bytes
};

// Takes line bytes in pieces of any size and gives whole frames.
class FrameReader {
  public:
    // Takes bytes until a frame is whole; the number of bytes taken. When ready() is true
    // afterwards, frame() holds it until the next take.
    std::size_t take(const std::uint8_t* data, std::size_t length);
    bool ready() const { return ready_; }
    const Frame& frame() const { return frame_; }
    // Bytes of the frame being assembled so far (a partial header counts).
    bool midFrame() const { return have_ > 0 || header_ > 0; }

  private:
    Frame frame_;
    bool ready_ = false;
    int header_ = 0; // header bytes read
    std::uint8_t head_[2] = {};
    std::size_t need_ = 0, have_ = 0;
};

// --- arguments

// A file as the commands name it: its name (unescaped), size and time.
struct FileId {
    std::string name;
    std::int64_t size = 0;
    std::int64_t time = 0;
    bool operator==(const FileId& o) const {
        return name == o.name && size == o.size && time == o.time;
    }
};

// M_FILE "name size time offset" (offset -1: the sender waits for an M_GET, non-reliable
// mode); M_GET the same with the offset asked for.
struct FileOffer {
    FileId file;
    std::int64_t offset = 0;
    bool operator==(const FileOffer& o) const { return file == o.file && offset == o.offset; }
};

std::optional<FileOffer> parseFileOffer(std::string_view args); // M_FILE, M_GET
std::optional<FileId> parseFileId(std::string_view args);       // M_GOT, M_SKIP
std::string formatFileId(const FileId& f);
std::string formatFileOffer(const FileOffer& f);

// File names on the wire: bytes outside printable ASCII, blanks and backslashes as \xHH.
std::string escapeName(std::string_view name);
std::string unescapeName(std::string_view name);

// An M_NUL line: its keyword ("SYS", "OPT") and the rest.
struct InfoLine {
    std::string key;
    std::string value;
};
InfoLine parseInfo(std::string_view args);

// The words of an OPT line.
std::vector<std::string> optionWords(std::string_view value);
// The challenge of an OPT word "CRAM-MD5-hex" (or "CRAM-SHA1/MD5-hex"): its bytes, when MD5
// is one of the methods and the hexadecimal is good (1..64 bytes).
std::optional<std::string> cramChallenge(std::string_view word);
// The CRAM answer of M_PWD: "CRAM-MD5-" and 32 hexadecimal digits of the digest.
std::string cramAnswer(std::string_view password, std::string_view challenge);
// True when args is a CRAM-MD5 answer (whatever its digits).
bool isCramAnswer(std::string_view args);
// The protocol version of a VER line ("binkd/1.0.4/Linux binkp/1.1" -> 1.1 as 11), 10 when
// none is named.
int binkpVersion(std::string_view value);

} // namespace kolok::binkp
