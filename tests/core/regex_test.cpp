#include <gtest/gtest.h>

#include "core/regex.h"

using namespace kolok;

namespace {

struct MatchCase {
    const char* pattern;
    const char* text;
    int expected;
};

struct ErrorCase {
    std::string pattern;
    const char* error;
};

int matches(const char* pattern, const std::string& text, std::string* error = nullptr) {
    std::string e;
    auto re = Regex::compile(pattern, e);
    EXPECT_TRUE(re) << std::string(pattern).substr(0, 40) << ": " << e;
    return re ? re->match(text, error) : -1;
}

} // namespace

TEST(Regex, Syntax) {
    const MatchCase cases[] = {
        {"2:50[0-9][0-9]/.*", "2:5020/16", 1},
        {"2:50[0-9][0-9]/.*", "12:5020/16", 1}, // not anchored
        {"2:50[0-9][0-9]/.*", "2:502/16", 0},
        {"^2:5020/", "12:5020/16", 0},
        {"/16$", "2:5020/16", 1},
        {"/16$", "2:5020/161", 0},
        {"a^b", "a^b", 0}, // "^" is the start of the text anywhere
        {"ab*c", "ac", 1},
        {"ab+c", "ac", 0},
        {"ab+c", "abbbc", 1},
        {"ab?c", "abbc", 0},
        {"abc*", "ab", 1}, // the repetition takes the last character only
        {"(abc)*d", "abcabcd", 1},
        {"(ab|cd)+$", "xxabcdab", 1},
        {"x(a|b|)y", "xy", 1}, // an empty alternative
        {"\\.", "a", 0},
        {"\\.", ".", 1},
        {"\\*", "*", 1},
        {"ABC", "abc", 0}, // case-sensitive
        {"[^a-c]", "abc", 0},
        {"[^a-c]", "abd", 1},
        {"[]a]", "]", 1},
        {"[-a]", "-", 1},
        {"[a-]", "-", 1},
        {"[a-c-e]", "d", 1}, // a second range starts after the end of the first
        {".", "", 0},
        {"", "", 1},
        {"$", "abc", 1},
        {"(a|ab)c", "abc", 1}, // the first alternative fails, the second leads to the match
        {"{}]", "{}]", 1},
        {"\xA0[\x80-\xAF]", "\xA0\xA5", 1}, // bytes above 0x7F, CP866 letters
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(Regex, CompileErrors) {
    const ErrorCase cases[] = {
        {"a**", "nested *?+"},
        {"a+?", "nested *?+"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"[a", "unmatched []"},
        {"[]", "unmatched []"},
        {"[z-a]", "invalid [] range"},
        {"a\\", "trailing \\"},
        {"*a", "?+* follows nothing"},
        {"a|+", "?+* follows nothing"},
        {"(?)", "?+* follows nothing"},
        {"(a*)*b", "*+ operand could be empty"},
        {"()+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"(a|)*", "*+ operand could be empty"},
        {"((((((((((a))))))))))", "too many ()"},
        {std::string(32767, 'a'), "regexp too big"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(Regex::compile(c.pattern, error), nullptr) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
    std::string error;
    EXPECT_TRUE(Regex::compile("(((((((((a)))))))))", error)) << error; // nine groups
    EXPECT_TRUE(Regex::compile("$?", error)) << error;
    EXPECT_TRUE(Regex::compile(std::string(32000, 'a'), error)) << error;

    EXPECT_EQ(regcomp(nullptr, error), nullptr);
    EXPECT_EQ(error, "NULL argument");
    EXPECT_EQ(regexec(nullptr, "x", &error), 0);
    EXPECT_EQ(error, "NULL parameter");
    EXPECT_EQ(maskMach(nullptr, "x"), 0);
    auto re = regcomp("x", error);
    EXPECT_EQ(maskMach(re.get(), "axb"), 1);
}

TEST(Regex, HostilePatternsStayBounded) {
    const std::string as(10000, 'a');
    std::string error;
    for (const char* p : {"(a+)+b", "(a|aa)*b", "((a+)+)+c", "(x+x+)+y", "(a|a)*$b"})
        EXPECT_EQ(matches(p, as, &error), 0) << p;
    EXPECT_TRUE(error.empty()) << error;
    std::string abs;
    for (int i = 0; i < 10000; ++i)
        abs += "ab";
    EXPECT_EQ(matches("(ab)*c", abs), 0); // deep repetition: no recursion to overflow
    EXPECT_EQ(matches("(ab)*$", abs), 1);

    // A program and text too large for the state table: the step budget ends the match.
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "a*";
    big += "b";
    EXPECT_EQ(matches(big.c_str(), std::string(20000, 'a'), &error), 0);
    EXPECT_EQ(error, Regex::kBudgetText);
}
