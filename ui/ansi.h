// The terminal's ANSI interpreter: the control sequences after ESC "[" (cursor moves with
// wrap-around, positioning, erasing, colours, the cursor report, save and restore), TAB and FF,
// and plain bytes. It is a state machine written as tables; what it does to the window goes
// through AnsiScreen, so that tests run it on a window in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kolok::ui {

class Window;

// What the interpreter does to the terminal window. Positions are 1-based.
class AnsiScreen {
  public:
    virtual ~AnsiScreen() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int column() const = 0;
    virtual int row() const = 0;
    virtual void moveTo(int column, int row) = 0;
    // One byte shown: backspace, line feed and carriage return move the cursor, every other
    // byte is written as a character at the cursor, which then advances (wrapping).
    virtual void show(unsigned char c) = 0;
    // Blanks in reading order from one cell to another, both included; the cursor stays.
    virtual void clearSpan(int fromColumn, int fromRow, int toColumn, int toRow) = 0;
    virtual void setAttribute(std::uint8_t attr) = 0; // background x 16 + foreground
    // Bytes to send to the remote as if typed (the cursor report).
    virtual void answer(std::string_view bytes) = 0;
};

// AnsiScreen on a window of the window layer.
class WindowAnsiScreen : public AnsiScreen {
  public:
    explicit WindowAnsiScreen(Window& window) : window_(window) {}
    int width() const override;
    int height() const override;
    int column() const override;
    int row() const override;
    void moveTo(int column, int row) override;
    void show(unsigned char c) override;
    void clearSpan(int fromColumn, int fromRow, int toColumn, int toRow) override;
    void setAttribute(std::uint8_t attr) override;
    // The answer goes nowhere unless a receiver is set.
    void answer(std::string_view bytes) override { answered_.append(bytes); }
    // The answers since the last call.
    std::string takeAnswer() { return std::exchange(answered_, {}); }

  private:
    Window& window_;
    std::string answered_;
};

class AnsiInterpreter {
  public:
    static constexpr int kMaxParameters = 10;
    // A sequence that grows past this without ending is rejected (shown as text).
    static constexpr std::size_t kMaxSequence = 64;
    // Larger parameter values are held at this.
    static constexpr int kMaxValue = 9999;

    // normal: the Terminal colour's attribute.
    AnsiInterpreter(AnsiScreen& screen, std::uint8_t normal);

    // A new start of the terminal: no sequence, saved cursor (1, 1), the normal colour.
    void reset();
    // ESC "[" arrived: a control sequence begins.
    void start();
    // A byte to show: the next byte of the sequence being read, or a byte for the window.
    void feed(unsigned char c);
    // FF: the window cleared, cursor at (1, 1). TAB: blanks up to the next tab stop.
    void formFeed();
    void tab();

    bool reading() const { return state_ == State::Sequence; }
    std::uint8_t attribute() const { return attr_; }
    const std::string& sequence() const { return sequence_; }

  private:
    enum class State : std::uint8_t { Ground, Sequence };
    enum class Action : std::uint8_t { Show, Digit, Separator, Final, Reject };
    // A range of bytes and what a state does with them; the first row that holds the byte
    // applies, the last row of a state holds every byte.
    struct Transition {
        unsigned char first, last;
        Action action;
    };
    // A final character and its handler; false rejects the sequence.
    struct Final {
        unsigned char c;
        bool (AnsiInterpreter::*run)();
    };
    static const Transition kGround[];
    static const Transition kSequence[];
    static const Final kFinals[];

    Action actionOf(unsigned char c) const;
    void reject();
    void end() { state_ = State::Ground; }
    int count(int index) const; // a parameter as a count: missing or 0 is 1

    bool cursorUp();
    bool cursorDown();
    bool cursorRight();
    bool cursorLeft();
    bool position();
    bool eraseDisplay();
    bool eraseLine();
    bool attributes();
    bool statusReport();
    bool saveCursor();
    bool restoreCursor();

    AnsiScreen& screen_;
    std::uint8_t normal_;
    std::uint8_t attr_;
    State state_ = State::Ground;
    std::array<int, kMaxParameters> params_{};
    int count_ = 0; // parameters in use; 0 when no sequence is read
    std::string sequence_;
    int savedColumn_ = 1, savedRow_ = 1;
};

} // namespace kolok::ui
