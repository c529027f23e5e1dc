#include "ui/terminal_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/window.h"

namespace kolok::ui {
namespace {

// The receive path on a 30 x 4 window: the built-in pairs in front (ESC "[", FF, TAB and the
// remote's Zmodem start, which is counted here), then the word pairs of a case.
struct Rig {
    MemorySurface surface{30, 5};
    Screen screen{surface, 30, 5};
    Window window{screen, 1, 1, 30, 4, Color::ofAttr(7)};
    WindowAnsiScreen effects{window};
    AnsiInterpreter ansi{effects, 7};
    std::vector<Pair> pairs;
    std::string typed = {};
    int receives = 0;
    TerminalStream stream{pairs, ansi, [this](std::string_view t) { typed.append(t); }};

    explicit Rig(const std::vector<Pair>& words) {
        +window;
        pairs.emplace_back("\x1b[", [this] { ansi.start(); });
        pairs.emplace_back("\x0c", [this] { ansi.formFeed(); });
        pairs.emplace_back("\x09", [this] { ansi.tab(); });
        pairs.emplace_back("\x18"
                           "B00",
                           [this] { ++receives; });
        pairs.insert(pairs.end(), words.begin(), words.end());
        ansi.reset();
    }
    void feed(const std::string& s) {
        for (char c : s)
            stream.receive(static_cast<unsigned char>(c));
    }
    std::string row(int r) const {
        std::string t = surface.row(r);
        return t.substr(0, t.find_last_not_of(' ') + 1);
    }
};

struct Case {
    const char* name;
    std::vector<Pair> words;
    std::string input;
    std::string row1;
    std::string typed = {};
    int receives = 0;
    std::string held = {};
};

TEST(TerminalStream, PairsHoldAndShow) {
    const Case cases[] = {
        {"plain text is shown", {}, "hello", "hello"},
        {"ESC [ starts a sequence: nothing of it is shown", {}, "a\x1b[2Cb", "a  b"},
        {"ESC and another byte are both shown",
         {},
         "a\x1b"
         "xb",
         "a\x1bxb"},
        {"a lone ESC stays held", {}, "ab\x1b", "ab", "", 0, "\x1b"},
        {"TAB goes to the next stop", {}, "a\tb", "a       b"},
        {"the remote's Zmodem start runs the receiver",
         {},
         "**\x18"
         "B00000",
         "**000",
         "",
         1},
        {"CAN and a differing byte are shown",
         {},
         "\x18"
         "Bx",
         "\x18"
         "Bx"},
        {"a Display pair shows its text",
         {Pair("LOGIN", "LOGON", Pair::doOut)},
         "LOGIN:",
         "LOGON:"},
        {"a broken Display word is shown as it came",
         {Pair("LOGIN", "LOGON", Pair::doOut)},
         "LOGOUT",
         "LOGOUT"},
        {"an Answer pair shows its word and sends its text",
         {Pair("Name?", "GUEST", Pair::doModem)},
         "Your Name? ",
         "Your Name?",
         "GUEST"},
        {"a word broken by ESC [ is shown before the sequence",
         {Pair("LOGIN", "LOGON", Pair::doOut)},
         "LOG\x1b[1Cx",
         "LOG x"},
        {"held bytes older than the completed match are shown",
         {Pair("ABC", "1", Pair::doOut), Pair("BX", "2", Pair::doOut)},
         "ABX.",
         "A2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.words);
        r.feed(c.input);
        EXPECT_EQ(r.row(1), c.row1);
        EXPECT_EQ(r.typed, c.typed);
        EXPECT_EQ(r.receives, c.receives);
        EXPECT_EQ(r.stream.held(), c.held);
    }
}

TEST(TerminalStream, IncomingTableAppliesWithTranslationOn) {
    XlatTable in;
    in.fill(0xFFFF);
    in['a'] = 'b';
    for (bool on : {true, false}) {
        Rig r({});
        r.stream.setIncoming(&in);
        r.stream.setTranslation(on);
        r.feed("a");
        EXPECT_EQ(r.row(1), on ? "b" : "a");
    }
}

} // namespace
} // namespace kolok::ui
