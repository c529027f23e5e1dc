// A pattern coupled with an action: a key code or a text, and what to do when it is met. Keys
// of the main loop and of the terminal, sequences from the remote in terminal mode, modem
// responses, handshake texts and EMSI packet names all go through it. The actions that reach
// into other subsystems (a function, a schedule action) are callables given by whoever builds
// the pair; a pair owns copies of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/object.h"

namespace kolok {

class Log;

// A schedule action as a pair holds it: run performs it (the schedule's doEventKey with no
// queue position and persist off) and gives its result; print writes its print form.
struct ScheduleCall {
    std::function<int()> run;
    std::function<void(std::ostream&)> print;
    explicit operator bool() const { return static_cast<bool>(run); }
};

class Pair : public Object {
  public:
    enum doType : std::int32_t {
        doOut = 0,   // text -> text written into the terminal window
        doDo = 1,    // text -> function
        doModem = 2, // text -> text sent to the remote as if typed
        doKey = 3,   // key -> text sent to the remote as if typed
        doKeyDo = 4, // key -> function
        doSched = 5, // text -> schedule action
        doEMSI = 6,  // text -> packet code
        doNone = 999 // a default-constructed pair
    };
    // clang-format off
    enum class [[nodiscard]] PairRez : int { NoMatch = 0, Partial = 1, Complete = 2, LastMissed = 3 };
    // clang-format on

    // What process gives back: the text to send (doModem, doKey; empty otherwise) and the
    // number (doSched: the action's result; doEMSI: the packet code; else 0).
    struct Result {
        std::string text;
        std::int64_t number = 0;
    };
    // Where doOut and doModem write into the terminal window.
    using Output = std::function<void(std::string_view)>;

    static constexpr int kClassNumber = 262;

    Pair() = default;
    // doOut or doModem; any other kind makes a doOut pair and logs the mistake.
    Pair(std::string pattern, std::string text, doType kind, Log* log = nullptr);
    Pair(std::string pattern, std::function<void()> action, Log* log = nullptr); // doDo
    Pair(std::int32_t key, std::string text, Log* log = nullptr);                // doKey
    Pair(std::int32_t key, std::function<void()> action, Log* log = nullptr);    // doKeyDo
    Pair(std::string pattern, ScheduleCall action, Log* log = nullptr);          // doSched
    Pair(std::string pattern, std::uint32_t number, Log* log = nullptr);         // doEMSI

    // One byte of the stream against the pattern at Current (text kinds only): a byte that
    // differs sends Current back to the start and is not tried again against the first
    // character; LastMissed when it differed from the pattern's last character.
    PairRez compare(unsigned char c);
    // Current back to the start of the pattern.
    void reset() { current_ = 0; }
    // doKey and doKeyDo with this key code.
    bool matchesKey(std::int32_t key) const;
    // doSched whose pattern is the whole text, compared exactly.
    bool matchesText(std::string_view text) const;
    // Does what the kind says (see the kinds above). A pair without action, or of an unknown
    // kind, logs it and gives an empty result.
    Result process(const Output& terminal = {}) const;

    doType kind() const { return kind_; }
    const std::string& pattern() const { return pattern_; }
    std::int32_t key() const { return key_; }
    std::size_t current() const { return current_; }
    const std::string& text() const { return text_; }
    std::uint32_t number() const { return number_; }

    // The key code for the key kinds, else STRHASH of the pattern.
    std::int32_t hashValue() const;
    // Same kind, and the same key code (key kinds) or the same pattern.
    bool isEqual(const Pair& other) const;

    int isA() const override { return kClassNumber; }
    const char* nameOf() const override { return "Pair"; }
    void printOn(std::ostream& out) const override;

  private:
    bool textKind() const;
    bool hasAction() const;

    std::string pattern_;
    std::int32_t key_ = 0;
    std::size_t current_ = 0;
    doType kind_ = doNone;
    std::string text_;
    std::function<void()> function_;
    ScheduleCall sched_;
    std::uint32_t number_ = 0;
    Log* log_ = nullptr;
};

// Feeds one byte to every pair of a list; the index of the first pair it completed, or -1.
// Every pair is fed (each keeps its own position); after a match all are reset.
int feedPairs(std::vector<Pair>& pairs, unsigned char c);

} // namespace kolok
