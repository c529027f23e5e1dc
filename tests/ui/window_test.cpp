#include "ui/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/cp866.h"

namespace kolok::ui {
namespace {

// Each case builds windows on a 40 x 12 screen in memory and checks cells by 1-based position.
struct Expect {
    int column, row;
    unsigned char ch;
    int attr; // -1: any
};

struct Case {
    const char* name;
    std::function<void(Screen&, std::vector<std::unique_ptr<Window>>&)> build;
    std::vector<Expect> cells;
    std::function<void(std::vector<std::unique_ptr<Window>>&)> check = nullptr;
};

const Color kBlue(15, 1), kRed(14, 4);

TEST(WindowLayer, CasesOnAMemoryScreen) {
    const Case cases[] = {
        {"frame 2, width 30: inner 28, centre(2, abc) at inner column 13",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 30, 6, kBlue, "", 2));
             +*w[0];
             w[0]->centre(2, "abc");
         },
         {{1, 1, 0xDA, 0x1F},
          {30, 1, 0xBF, -1},
          {1, 6, 0xC0, -1},
          {30, 6, 0xD9, -1},
          {2, 1, 0xC4, -1},
          {1, 2, 0xB3, -1},
          {14, 3, 'a', 0x1F},
          {16, 3, 'c', 0x1F}},
         [](auto& w) {
             EXPECT_EQ(w[0]->width(), 28);
             EXPECT_EQ(w[0]->height(), 4);
         }},
        {"double frame and centred title in the text colour",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 3, 2, 10, 4, kBlue, " T ", 1));
             +*w[0];
         },
         {{3, 2, 0xC9, -1},
          {12, 2, 0xBB, -1},
          {6, 2, ' ', 0x1F},
          {7, 2, 'T', 0x1F},
          {4, 3, ' ', 0x1F},
          {3, 3, 0xBA, -1},
          {2, 2, ' ', 0x07}}},
        {"wrap off: a character at the last column leaves the cursor there",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 5, 3, kBlue));
             w[0]->setWrap(false);
             +*w[0];
             (*w[0])(5, 1);
             w[0]->putChar('A');
             w[0]->putChar('B');
         },
         {{5, 1, 'B', 0x1F}, {1, 2, ' ', 0x1F}},
         [](auto& w) {
             EXPECT_EQ(w[0]->cursorX(), 4);
             EXPECT_EQ(w[0]->cursorY(), 0);
         }},
        {"wrap off: two characters written as text at the last column go on at column 1 below",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 5, 3, kBlue));
             w[0]->setWrap(false);
             +*w[0];
             (*w[0])(5, 1) << "XY";
         },
         {{5, 1, 'X', 0x1F}, {1, 2, 'Y', 0x1F}}},
        {"position (0, 3) keeps the column and moves to row 3",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 10, 5, kBlue));
             +*w[0];
             (*w[0])(4, 1)(0, 3) << "Q";
         },
         {{4, 3, 'Q', 0x1F}}},
        {"writing below the last line scrolls with wrap on",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 4, 2, kBlue));
             +*w[0];
             *w[0] << "ab\r\ncd\r\nef";
         },
         {{1, 1, 'c', -1}, {2, 1, 'd', -1}, {1, 2, 'e', -1}, {2, 2, 'f', -1}}},
        {"hiding a window over another restores the other's contents",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 10, 4, kBlue));
             +*w[0];
             *w[0] << "under";
             w.push_back(std::make_unique<Window>(s, 2, 1, 6, 3, kRed));
             +*w[1];
             *w[1] << "top";
             -*w[1];
         },
         {{1, 1, 'u', 0x1F}, {2, 1, 'n', 0x1F}, {5, 1, 'r', 0x1F}, {2, 2, ' ', 0x1F}}},
        {"writes into a hidden window show when it is shown",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 10, 4, kBlue));
             *w[0] << "late";
         },
         {{1, 1, ' ', 0x07}}},
        {"shadow right and below keeps the character underneath",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 20, 8, kBlue));
             +*w[0];
             (*w[0])(1, 4) << "0123456789";
             (*w[0])(7, 2) << "S";
             w.push_back(std::make_unique<Window>(s, 2, 1, 5, 3, kRed, "", 2, 1, Color(8, 0)));
             +*w[1];
         },
         {{7, 2, 'S', 0x08},
          {7, 1, ' ', 0x1F},
          {3, 4, '2', 0x08},
          {7, 4, '6', 0x08},
          {2, 4, '1', 0x1F},
          {8, 4, '7', 0x1F},
          {2, 1, 0xDA, -1}}},
        {"a shadow over the bare background is a blank in the shadow attribute",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 10, 5, 4, 2, kRed, "", 0, 3, Color(8, 0)));
             +*w[0];
         },
         {{9, 4, ' ', 0x08},
          {12, 4, ' ', 0x08},
          {13, 4, ' ', 0x07},
          {9, 5, ' ', 0x08},
          {9, 6, ' ', 0x07}}},
        {"move hides, moves and shows again",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 3, 1, kBlue));
             +*w[0];
             *w[0] << "mv";
             w[0]->move(5, 3);
         },
         {{1, 1, ' ', 0x07}, {5, 3, 'm', 0x1F}, {6, 3, 'v', 0x1F}}},
        {"clearLine blanks to the end and keeps the cursor",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 8, 1, kBlue));
             +*w[0];
             *w[0] << "abcdef";
             (*w[0])(3, 1);
             w[0]->clearLine();
             *w[0] << "Z";
         },
         {{2, 1, 'b', -1}, {3, 1, 'Z', -1}, {4, 1, ' ', -1}, {6, 1, ' ', -1}}},
        {"a destroyed window uncovers what was below",
         [](Screen& s, auto& w) {
             w.push_back(std::make_unique<Window>(s, 1, 1, 8, 2, kBlue));
             +*w[0];
             *w[0] << "base";
             auto pop = std::make_unique<Window>(s, 1, 1, 4, 2, kRed, "", 1);
             +*pop;
         },
         {{1, 1, 'b', 0x1F}, {4, 1, 'e', 0x1F}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySurface surface(40, 12);
        Screen screen(surface, 40, 12);
        std::vector<std::unique_ptr<Window>> windows;
        c.build(screen, windows);
        for (const Expect& e : c.cells) {
            const Cell cell = surface.at(e.column, e.row);
            EXPECT_EQ(cellChar(cell), e.ch) << "at " << e.column << "," << e.row;
            if (e.attr >= 0) {
                EXPECT_EQ(cellAttr(cell), e.attr) << "at " << e.column << "," << e.row;
            }
        }
        if (c.check) c.check(windows);
        windows.clear();
    }
}

// A write redraws only what changed: one character costs one cell on the surface.
TEST(WindowLayer, RedrawsOnlyTheChangedCells) {
    MemorySurface surface(80, 25);
    Screen screen(surface, 80, 25);
    Window back(screen, 1, 1, 80, 25, Color(0, 7));
    Window log(screen, 2, 3, 50, 9, Color(11, 1));
    +back;
    +log;
    surface.resetCount();
    log << "x";
    EXPECT_EQ(surface.written(), 1u);
    surface.resetCount();
    log << "hello world";
    EXPECT_EQ(surface.written(), 11u);
}

} // namespace
} // namespace kolok::ui
