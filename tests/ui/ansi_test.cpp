#include "ui/ansi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/window.h"

namespace kolok::ui {
namespace {

// The interpreter on a 20 x 6 window in memory (the screen's last row stays free, as the
// status line's does). Input bytes pass as the receive path passes them: ESC "[" starts a
// sequence, TAB and FF take their own actions, the rest is fed.
constexpr int kW = 20, kH = 6;
constexpr std::uint8_t kNormal = 0x07;

struct Cellx {
    int column, row;
    unsigned char ch;
    int attr = -1; // -1: any
};

struct Case {
    const char* name;
    std::string input;
    int column, row; // the cursor afterwards
    std::vector<Cellx> cells = {};
    std::string answer = {};
    int attr = -1; // the interpreter's attribute afterwards; -1: not checked
};

void run(AnsiInterpreter& a, const std::string& in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B && i + 1 < in.size() && in[i + 1] == '[') {
            a.start();
            ++i;
        } else if (c == 0x09) {
            a.tab();
        } else if (c == 0x0C) {
            a.formFeed();
        } else {
            a.feed(c);
        }
    }
}

std::string esc(const std::string& rest) {
    return "\x1b[" + rest;
}

TEST(AnsiInterpreter, SequencesOnAMemoryWindow) {
    const std::string fill = "abcdefghijklmnopqrst"
                             "ABCDEFGHIJKLMNOPQRST"
                             "0123456789";
    const Case cases[] = {
        {"2J clears the window, the cursor stays",
         fill + esc("2J"),
         11,
         3,
         {{1, 1, ' '}, {20, 2, ' '}, {10, 3, ' '}}},
        {"J clears from the cursor to the end",
         fill + esc("2;5H") + esc("J"),
         5,
         2,
         {{4, 2, 'D'}, {5, 2, ' '}, {20, 2, ' '}, {1, 3, ' '}, {20, 1, 't'}}},
        {"0J is J", fill + esc("2;5H") + esc("0J"), 5, 2, {{4, 2, 'D'}, {5, 2, ' '}}},
        {"1J clears above and the row's start up to the cursor",
         fill + esc("2;5H") + esc("1J"),
         5,
         2,
         {{1, 1, ' '}, {20, 1, ' '}, {5, 2, ' '}, {6, 2, 'F'}, {1, 3, '0'}}},
        {"3J is ignored", fill + esc("3J"), 11, 3, {{1, 1, 'a'}}},
        {"K clears to the end of the row",
         fill + esc("1;3H") + esc("K"),
         3,
         1,
         {{2, 1, 'b'}, {3, 1, ' '}, {20, 1, ' '}, {1, 2, 'A'}}},
        {"1K is rejected and shown as text",
         esc("1K"),
         5,
         1,
         {{1, 1, 0x1B}, {2, 1, '['}, {3, 1, '1'}, {4, 1, 'K'}}},
        {"31m makes red text", esc("31m") + "x", 2, 1, {{1, 1, 'x', 0x04}}, "", 0x04},
        {"1;33m makes bright yellow", esc("1;33m") + "x", 2, 1, {{1, 1, 'x', 0x0E}}, "", 0x0E},
        {"44m keeps the foreground", esc("1;31;44m") + "x", 2, 1, {{1, 1, 'x', 0x1C}}, "", 0x1C},
        {"0 goes back to the Terminal colour",
         esc("1;31m") + esc("0m") + "x",
         2,
         1,
         {{1, 1, 'x', kNormal}},
         "",
         kNormal},
        {"m without parameters is 0", esc("31m") + esc("m"), 1, 1, {}, "", kNormal},
        {"7 swaps foreground and background", esc("1;31;42m") + esc("7m"), 1, 1, {}, "", 0xC2},
        {"8 conceals with the background without brightness",
         esc("33;45;5m") + esc("8m"),
         1,
         1,
         {},
         "",
         0x55},
        {"5 and 6 brighten the background", esc("5m"), 1, 1, {}, "", 0x87},
        {"2, 3, 4, 9 and 10 are ignored", esc("32;2;3;4;9;10m"), 1, 1, {}, "", 0x02},
        {"an unknown value rejects the whole sequence",
         esc("31;99m") + "x",
         10,
         1,
         {{1, 1, 0x1B}, {7, 1, '9'}, {8, 1, 'm'}, {9, 1, 'x'}},
         "",
         kNormal},
        {"ten parameters are taken", esc("0;0;0;0;0;0;0;0;1;31m"), 1, 1, {}, "", 0x0C},
        {"the eleventh parameter rejects at its separator",
         esc("1;2;3;4;5;6;7;8;9;10;11m"),
         7,
         2,
         {{1, 1, 0x1B}, {2, 1, '['}, {20, 1, ';'}, {1, 2, '1'}, {3, 2, ';'}, {6, 2, 'm'}},
         "",
         kNormal},
        {"6n reports the cursor", esc("3;7H") + esc("6n"), 7, 3, {{1, 1, ' '}}, "\x1b[3;7R"},
        {"5n is ignored", esc("5n") + "x", 2, 1, {{1, 1, 'x'}}, ""},
        {"H with a row and column", esc("4;9H"), 9, 4, {}},
        {"f is H", esc("4;9f"), 9, 4, {}},
        {"H without parameters is the top left corner", "abc" + esc("H"), 1, 1, {}},
        {"5;200H stops at the last column", esc("5;200H"), kW, 5, {}},
        {"a huge row stops at the last row", esc("99999999999999;2H"), 2, kH, {}},
        {"0;0H counts as 1;1", "ab" + esc("0;0H"), 1, 1, {}},
        {"A above row 1 continues from the last row", esc("2;4H") + esc("3A"), 4, 5, {}},
        {"B below the last row continues from row 1", esc("5;4H") + esc("3B"), 4, 2, {}},
        {"C past the last column continues from column 1", esc("2;18H") + esc("5C"), 3, 2, {}},
        {"D before column 1 continues from the last column", esc("2;2H") + esc("3D"), 19, 2, {}},
        {"D with 0 moves one column", esc("2;5H") + esc("0D"), 4, 2, {}},
        {"A by a multiple of the height stays", esc("3;3H") + esc("12A"), 3, 3, {}},
        {"s and u save and restore the cursor",
         esc("2;5H") + esc("s") + esc("6;1H") + esc("u"),
         5,
         2,
         {}},
        {"u without s goes to 1, 1", esc("4;4H") + esc("u"), 1, 1, {}},
        {"an unknown final is rejected",
         esc("12z") + "q",
         7,
         1,
         {{1, 1, 0x1B}, {4, 1, '2'}, {5, 1, 'z'}, {6, 1, 'q'}}},
        {"a new ESC [ drops the sequence being read", esc("12") + esc("3;3H"), 3, 3, {{1, 1, ' '}}},
        {"TAB from column 1 goes to 9", "\t", 9, 1, {{8, 1, ' '}}},
        {"TAB from column 8 writes one blank", "1234567\t", 9, 1, {}},
        {"TAB from column 9 goes to 17", "12345678\t", 17, 1, {}},
        {"TAB past the last tab stop fills the row", esc("1;17H") + "\t", 1, 2, {{20, 1, ' '}}},
        {"FF clears and homes", fill + "\x0c", 1, 1, {{1, 1, ' '}, {10, 3, ' '}}},
        {"backspace, CR and LF move the cursor",
         "ab\bc\rd\ne",
         3,
         2,
         {{1, 1, 'd'}, {2, 1, 'c'}, {2, 2, 'e'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySurface surface(kW, kH + 1);
        Screen screen(surface, kW, kH + 1);
        Window w(screen, 1, 1, kW, kH, Color::ofAttr(kNormal));
        +w;
        WindowAnsiScreen effects(w);
        AnsiInterpreter a(effects, kNormal);
        a.reset();
        run(a, c.input);
        EXPECT_EQ(w.cursorX() + 1, c.column);
        EXPECT_EQ(w.cursorY() + 1, c.row);
        for (const Cellx& e : c.cells) {
            const Cell got = surface.at(e.column, e.row);
            EXPECT_EQ(cellChar(got), e.ch) << "at " << e.column << "," << e.row;
            if (e.attr >= 0) {
                EXPECT_EQ(cellAttr(got), e.attr) << "at " << e.column << "," << e.row;
            }
        }
        EXPECT_EQ(effects.takeAnswer(), c.answer);
        if (c.attr >= 0) {
            EXPECT_EQ(a.attribute(), c.attr);
        }
        EXPECT_FALSE(a.reading());
    }
}

TEST(AnsiInterpreter, EndlessParametersAreShownOnceTooLong) {
    MemorySurface surface(kW, kH + 1);
    Screen screen(surface, kW, kH + 1);
    Window w(screen, 1, 1, kW, kH, Color::ofAttr(kNormal));
    +w;
    WindowAnsiScreen effects(w);
    AnsiInterpreter a(effects, kNormal);
    a.start();
    for (int i = 0; i < 1000 && a.reading(); ++i)
        a.feed('1');
    EXPECT_FALSE(a.reading());
    EXPECT_LE(a.sequence().size(), AnsiInterpreter::kMaxSequence + 1);
    EXPECT_EQ(cellChar(surface.at(1, 1)), 0x1B);
    EXPECT_EQ(cellChar(surface.at(3, 1)), '1');
}

} // namespace
} // namespace kolok::ui
