// The configuration language: characters with "^" escapes, blank-separated tokens with quotes
// and ";" comments, the directives %(comment), $(VARIABLE) and @(include file) with the include
// stack, and the value readers shared by every section. The same reader serves the password
// file and the schedule source at run time; its messages then go to the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/work_time.h"
#include "core/address.h"
#include "core/object.h"

namespace kolok {

class CfgFileList;
class Log;

// Largest file the reader takes in; a larger one (or an endless device) is refused as if it
// could not be opened.
inline constexpr std::size_t kCfgFileLimit = 16u << 20;
// Deepest nesting of included files; a deeper include (an include loop) is refused.
inline constexpr std::size_t kCfgIncludeDepth = 16;

// One open input: its name, its bytes and the read position.
struct CfgInput {
    std::string name;
    std::string data;
    std::size_t pos = 0;
    int line = 1;
    // A decoded character (c < 0: end of file) and where it began, so that it can be put back.
    struct Char {
        int c = -1;
        bool literal = false; // produced by an escape: never a blank, quote or comment
        std::size_t startPos = 0;
        int startLine = 1;
    };
};

// An include-stack entry: the including input, positioned after the include token.
class Config : public Object {
  public:
    explicit Config(std::unique_ptr<CfgInput> saved) : saved(std::move(saved)) {}
    std::unique_ptr<CfgInput> saved;
    int savedLine() const { return saved ? saved->line : 0; }
    bool isEqual(const Config& o) const { return saved == o.saved; }
    int isA() const override { return 268; }
    const char* nameOf() const override { return "Config"; }
    void printOn(std::ostream& out) const override;
};

// The include stack, last in first out.
class CfgStack {
  public:
    void push(std::unique_ptr<CfgInput> saved) { entries_.emplace_back(std::move(saved)); }
    std::unique_ptr<CfgInput> pop();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

  private:
    std::vector<Config> entries_;
};

class CfgReader {
  public:
    // Receives one message line (CP866, no line end).
    using Sink = std::function<void(const std::string&)>;

    // Messages go to standard output (each line followed by a line end).
    static Sink standardOutput();
    // Messages go to the log.
    static Sink toLog(Log& log);

    // watch may be null (files are then not registered).
    CfgReader(CfgFileList* watch, Sink sink);

    // Makes a file the current input; false with errno set when it cannot be read.
    bool open(const std::string& path);
    // Makes a text the current input (tests, fuzzing).
    void openText(std::string name, std::string data);
    // Closes the current input and empties the include stack.
    void close();

    // Next token: 0 with the token in token(), 1 at the end of a file (the end of an included
    // file is reported once, then reading goes on in the including file).
    int next();
    const std::string& token() const { return token_; }
    int line() const { return current_ ? current_->line : line_; }
    // True when the include stack is empty and the current input is absent or exhausted.
    bool end() const;
    std::size_t depth() const { return stack_.size(); }

    // Formats and sends a message (a trailing line end is dropped; inner line ends split it).
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sayText(const std::string& text);

    // Value readers: each reads one token and reports its own errors. 0 ok; 1 end of file
    // (reported where the kind reports it); 2 bad value, reported; 3 unexpected token.
    int readString(std::string& out, const char* name);
    int readNumber(std::uint32_t& out, const char* name);
    // A directory: "/" appended when missing; with create, the whole path is made.
    int readDirectory(std::string& out, const char* name, bool create);
    int readYesNo(bool& out, const char* name);
    int readSpeed(int& code, const char* name); // code 1..13; the number goes to lastSpeed()
    int readFlavour(int& out, const char* name);
    // Appends the address to the list; 1 silently at the end of file.
    int readAddress(std::vector<FIDOAddress>& list, const FIDOAddress* defaultAddress);
    int readMode(bool& terminal);
    int readColour(std::uint8_t& out, const char* name);
    // A time window; badFormat is the message for an invalid text ("%s", then "%d").
    int readTime(std::optional<WorkTime>& out, const char* name, const char* badFormat);
    // One of the words (compared without regard to case); index into words. "expected" names
    // them for the message.
    int readWord(int& index, const std::vector<const char*>& words, const char* expected,
                 const char* name);

    // Finishes a directory value (appends "/", creates it when asked). 0 or 2.
    int finishDirectory(std::string& path, bool create);
    // "Вместо `token' ожидалось `what' в строке N"; returns 2.
    int expected(const char* what);
    // "Не ожидали `token' в строке N" for result 3, "... `EOF' ..." for result 1.
    void unexpected(int result);

    std::uint32_t lastSpeed() const { return lastSpeed_; }

    // Confinement for fuzzing: no directory is created and no included file is opened (an
    // include is reported as not opened).
    void setSandbox(bool on) { sandbox_ = on; }
    bool sandbox() const { return sandbox_; }

    // Speed code of a bit rate (0 when not in the table) and back.
    static int speedCode(std::uint32_t speed);
    static std::uint32_t speedOfCode(int code);

  private:
    CfgInput::Char getChar();
    void putBack(CfgInput::Char c);
    int rawGet();
    void skipLine();
    bool include(const std::string& file);
    bool load(const std::string& path, CfgInput& input);

    CfgFileList* watch_;
    Sink sink_;
    std::unique_ptr<CfgInput> current_;
    CfgStack stack_;
    std::string token_;
    int line_ = 0;
    std::uint32_t lastSpeed_ = 9600;
    bool sandbox_ = false;
};

// printf into a std::string.
std::string cfgFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kolok
