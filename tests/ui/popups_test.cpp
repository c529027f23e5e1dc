#include "ui/popups.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cp866.h"

namespace kolok::ui {
namespace {

// Keys that arrive at given times of the clock.
class ScriptedKeys : public KeySource {
  public:
    struct Press {
        std::uint64_t atMs;
        int key;
    };
    ScriptedKeys(const Clock& clock, std::vector<Press> presses)
        : clock_(clock), presses_(presses.begin(), presses.end()) {}
    bool keyWaiting() override { return !presses_.empty() && presses_.front().atMs <= clock_.ms(); }
    int keyRead() override {
        if (!keyWaiting()) return 0;
        const int k = presses_.front().key;
        presses_.pop_front();
        return k;
    }
    std::size_t left() const { return presses_.size(); }

  private:
    const Clock& clock_;
    std::deque<Press> presses_;
};

constexpr std::uint64_t kStart = 1000;

struct Rig {
    ManualClock clock{kStart};
    MemorySurface surface{80, 25};
    Screen screen{surface, 80, 25};
    int beeps = 0;
    std::function<void()> onYield;
    bool lineByte = false;

    Popups popups(KeySource& keys, bool sound) {
        PopupHooks h;
        h.sound = sound;
        h.beep = [this] { ++beeps; };
        h.yield = [this] {
            if (onYield) onYield();
            clock.sleep(20);
        };
        h.lineByte = [this] { return lineByte; };
        h.cache = [] { return std::pair<int, int>(40, 75); };
        return Popups(screen, keys, clock, PopupColours{}, h);
    }
    std::string row(int r) const { return surface.row(r); }
};

TEST(CheckAbortKey, KeysAndModes) {
    struct Case {
        const char* name;
        int mode;
        bool sound;
        std::vector<ScriptedKeys::Press> keys;
        int result, beeps;
        std::uint64_t elapsedAtLeast, elapsedBelow; // ms of the clock the call took
    };
    const std::uint64_t s = kStart;
    const Case cases[] = {
        {"no key", 0, true, {}, 0, 0, 0, 1},
        {"Ctrl-A aborts at once", 0, true, {{s, 1}}, 27, 0, 0, 1},
        {"Esc then N", 0, true, {{s, 27}, {s + 2000, 'n'}}, 0, 0, 2000, 2100},
        {"Esc then Y", 2, true, {{s, 27}, {s + 500, 'Y'}}, 27, 0, 500, 600},
        {"Esc then silence", 0, true, {{s, 27}}, 0, 0, 10000, 10100},
        {"Esc, other keys ignored, then y",
         0,
         true,
         {{s, 27}, {s, 'x'}, {s + 100, 'y'}},
         27,
         0,
         100,
         200},
        {"Space in mode 0 beeps", 0, true, {{s, ' '}}, 0, 1, 0, 1},
        {"Space in mode 0 without Sound", 0, false, {{s, ' '}}, 0, 0, 0, 1},
        {"Space in mode 1", 1, true, {{s, ' '}}, 32, 0, 0, 1},
        {"Space in mode 2 beeps", 2, true, {{s, ' '}}, 0, 1, 0, 1},
        {"Alt-S in mode 2", 2, true, {{s, 0x1F00}}, 115, 0, 0, 1},
        {"Alt-S in mode 0 beeps", 0, true, {{s, 0x1F00}}, 0, 1, 0, 1},
        {"a letter beeps", 1, true, {{s, 'q'}}, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Rig rig;
        ScriptedKeys keys(rig.clock, c.keys);
        Popups p = rig.popups(keys, c.sound);
        EXPECT_EQ(p.checkAbortKey(c.mode), c.result) << c.name;
        EXPECT_EQ(rig.beeps, c.beeps) << c.name;
        const std::uint64_t took = rig.clock.ms() - kStart;
        EXPECT_GE(took, c.elapsedAtLeast) << c.name;
        EXPECT_LT(took, c.elapsedBelow) << c.name;
        EXPECT_EQ(keys.left(), 0u) << c.name;
        for (int r = 1; r <= 25; ++r)
            EXPECT_EQ(rig.row(r).find("Нажат Esc"_cp), std::string::npos) << c.name << ": closed";
    }
}

TEST(CheckAbortKey, ConfirmationWindowCountsDown) {
    Rig rig;
    ScriptedKeys keys(rig.clock, {{kStart, 27}, {kStart + 5000, 'N'}});
    std::vector<std::string> seen; // rows 11, 12 and 14 after 0.5 s and 3.5 s
    Cell question = 0;
    rig.onYield = [&] {
        const std::uint64_t t = rig.clock.ms() - kStart;
        if (t == 500) question = rig.surface.at(30, 12);
        if (t == 500 || t == 3500) {
            seen.push_back(rig.row(11));
            seen.push_back(rig.row(12));
            seen.push_back(rig.row(14));
        }
    };
    Popups p = rig.popups(keys, false);
    EXPECT_EQ(p.checkAbortKey(0), 0);
    ASSERT_EQ(seen.size(), 6u);
    // 33 x 5 at column (80 - 33) / 2 + 1 = 24, row (25 - 5) / 2 + 1 = 11: the title in the
    // single frame, the question on inner row 1, the seconds on inner row 3.
    EXPECT_EQ(seen[0].substr(23, 33), "┌────────── Нажат Esc ──────────┐"_cp);
    EXPECT_EQ(seen[1].substr(23, 33), "│ Действительно прервать? (Y/N) │"_cp);
    EXPECT_EQ(seen[2].substr(23, 33), "│       Осталось 10 сек.        │"_cp);
    EXPECT_EQ(seen[5].substr(23, 33), "│        Осталось 7 сек.        │"_cp);
    EXPECT_EQ(cellAttr(question), Color(14, 5).attr());
}

TEST(Help, MainLoopTextMakesAWindowOf58By16) {
    const HelpSize s = helpSize(mainLoopHelpText());
    EXPECT_EQ(s.width, 58);
    EXPECT_EQ(s.height, 16);
    struct Case {
        std::string text;
        int width, height;
    };
    const Case cases[] = {
        {"", 35, 8},       // the smallest window
        {"a\nb\n", 35, 8}, // a final empty line does not count
        {"\x01"
         "abc\x02",
         35, 8},                                   // colour switches take no room
        {std::string(100, 'x'), 76, 8},            // at most 76 wide
        {std::string(30, '\n') + "x", 35, 22},     // at most 22 high
        {std::string(40, 'y') + "\n\n\nz", 44, 9}, // empty lines inside count
    };
    for (const Case& c : cases) {
        const HelpSize h = helpSize(c.text);
        EXPECT_EQ(h.width, c.width) << c.text;
        EXPECT_EQ(h.height, c.height) << c.text;
    }
    const HelpSize t = helpSize(terminalHelpText());
    EXPECT_EQ(t.height, 12);
}

// A row of the 58-column help window: the text filled with blanks between the double frame.
std::string framed(std::string text) {
    text.resize(56, ' ');
    return "║"_cp + text + "║"_cp;
}

TEST(Help, MainLoopWindowContents) {
    Rig rig;
    std::vector<std::string> rows;
    std::string clock;
    Cell keyCell = 0, textCell = 0;
    rig.onYield = [&] {
        if (rig.clock.ms() - kStart != 1500) return;
        for (int r = 5; r <= 20; ++r)
            rows.push_back(rig.row(r));
        keyCell = rig.surface.at(14, 7);  // "<" of <пробел>
        textCell = rig.surface.at(26, 7); // "В" of Вызов
    };
    // A key that waits before is dropped; the one at 2 s closes the window.
    ScriptedKeys keys(rig.clock, {{kStart, 'a'}, {kStart + 2000, 'b'}});
    Popups p = rig.popups(keys, false);
    p.help(mainLoopHelpText(), true);
    EXPECT_EQ(keys.left(), 0u);
    EXPECT_EQ(rig.clock.ms() - kStart, 2000u);
    ASSERT_EQ(rows.size(), 16u);
    // 58 x 16 at column 12, row 5, double frame; the text from inner row 2, column 2.
    EXPECT_EQ(rows[0].substr(11, 23), "╔══════════════════════"_cp);
    EXPECT_NE(rows[0].find(" Подсказка "_cp), std::string::npos);
    EXPECT_EQ(rows[2].substr(11, 58), framed(" <пробел>    Вызов следующего"_cp));
    EXPECT_EQ(rows[4].substr(11, 58),
              framed(" Alt-A    Ответ на звонок          Ctrl-\x18 пpедыдущий"_cp));
    EXPECT_EQ(rows[10].substr(11, 58),
              framed(" Alt-P    Звонок                   Alt-S пеpедача файла"_cp));
    EXPECT_EQ(rows[12].substr(11, 58), framed(" Alt-X    Выход"_cp));
    EXPECT_NE(rows[14].find("Кэш 40%, попадание 75%"_cp), std::string::npos);
    // The time left in the bottom frame, ending two columns before the right edge.
    EXPECT_EQ(rows[15].substr(11 + 58 - 9, 9), " 00:59 ═╝"_cp);
    EXPECT_EQ(cellAttr(keyCell), Color(15, 1).attr());
    EXPECT_EQ(cellAttr(textCell), Color(11, 1).attr());
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(rig.row(r).find("Подсказка"_cp), std::string::npos) << "closed";
}

TEST(Help, EndsOnTimeOrLineInput) {
    struct Case {
        const char* name;
        bool closeOnLine;
        std::uint64_t byteAtMs; // 0: never
        std::uint64_t took;
    };
    const Case cases[] = {
        {"60 seconds", true, 0, 60000},
        {"a byte from the line", true, 3000, 3000},
        {"a byte from the line, not asked", false, 3000, 60000},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.onYield = [&] {
            if (c.byteAtMs && rig.clock.ms() - kStart >= c.byteAtMs) rig.lineByte = true;
        };
        ScriptedKeys keys(rig.clock, {});
        Popups p = rig.popups(keys, false);
        p.help(terminalHelpText(), c.closeOnLine);
        const std::uint64_t took = rig.clock.ms() - kStart;
        EXPECT_GE(took, c.took) << c.name;
        EXPECT_LT(took, c.took + 100) << c.name;
    }
}

} // namespace
} // namespace kolok::ui
