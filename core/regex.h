// Regular expressions of the Calls and Process sections: the classic Eighth Edition syntax.
//   branch ( "|" branch )*        alternatives; the first that leads to a match wins
//   piece = atom [ "*" | "+" | "?" ]   repetitions match as much as they can
//   atom = "(" re ")" | "." | "^" | "$" | "[" class "]" | "\" char | char
// A class may start with "^" (complement); a "]" or "-" first and a "-" last are literal;
// a-z is a range. Matching is case-sensitive and finds a match anywhere in the text.
// Compile errors carry the classic texts ("unmatched ()", "nested *?+", ...).
//
// Matching cost is bounded: the matcher backtracks over (instruction, text position) states
// and visits each state at most once, so a match takes at most program length x (text
// length + 1) steps, whatever the pattern; there is no recursion, so no stack can overflow.
// When that state table would exceed kStateBits, the matcher runs without it under a budget
// of kStepBudget steps and, past it, fails the match with kBudgetText.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolok {

class Regex {
  public:
    // Compiles a pattern; null with the error text set when it is refused.
    static std::unique_ptr<Regex> compile(std::string_view pattern, std::string& error);

    // 1 when the expression matches somewhere in text, else 0 (with *error set when the
    // matcher gave up on its budget).
    int match(std::string_view text, std::string* error = nullptr) const;

    const std::string& pattern() const { return pattern_; }
    // Size of the compiled program in the classic byte measure (refused from 32767 on).
    long programSize() const { return size_; }

    static constexpr std::size_t kStateBits = std::size_t(1) << 27;
    static constexpr std::uint64_t kStepBudget = 10'000'000;
    static constexpr const char* kBudgetText = "regexp too complex to match";

    struct Inst {
        enum Op : std::uint8_t { Char, Any, Set, Bol, Eol, Split, Jmp, Match } op;
        Inst(Op o, unsigned char ch = 0) : op(o), c(ch) {}
        unsigned char c = 0;
        int x = 0, y = 0; // Split: prefer x, then y; Jmp: x; Set: x is the class index
    };

  private:
    friend class RegexCompiler;
    Regex() = default;
    std::string pattern_;
    long size_ = 0;
    std::vector<Inst> prog_;
    std::vector<std::bitset<256>> sets_;
};

// The classic entry points. regcomp: null text -> "NULL argument".
std::unique_ptr<Regex> regcomp(const char* text, std::string& error);
// 1 on a match; 0 otherwise. Null expression or text -> 0 with "NULL parameter".
int regexec(const Regex* re, const char* text, std::string* error = nullptr);
// 0 when there is no expression, otherwise regexec.
int maskMach(const Regex* re, const char* text);

} // namespace kolok
