#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/mtask.h"
#include "line/modem.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/memory_line.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"
#include "ui/window.h"

namespace kolok {
namespace {

constexpr int kAltX = 0x2D00, kAltE = 0x1200, kAltT = 0x1400, kAltL = 0x2600, kF1 = 0x3B00,
              kUp = 0x4800, kAltQ = 0x1000;

// The terminal's screen in memory: scripted keys and input boxes, the tones and pause windows
// it was asked for.
class MemoryView : public TerminalView {
  public:
    ui::Window* openTerminal() override {
        +window;
        return &window;
    }
    bool keyWaiting() override { return !keys.empty(); }
    int keyGet() override {
        const int k = keys.front();
        keys.pop_front();
        return k;
    }
    void tone(unsigned hertz, unsigned) override { tones.push_back(hertz); }
    int checkAbortKey(int) override {
        if (keys.empty()) return 0;
        const int k = keyGet();
        return k == 1 ? 27 : 0;
    }
    int inputBox(std::size_t, std::string& buffer, const std::string&) override {
        if (answers.empty()) return 1;
        buffer = answers.front();
        answers.pop_front();
        if (afterInput) afterInput();
        return 0;
    }
    void pauseShow(int column, int row, const std::string& text) override {
        pauses.push_back({column, row, utf8FromCp866(text)});
    }
    std::string row(int r) const {
        std::string t = surface.row(r);
        return t.substr(0, t.find_last_not_of(' ') + 1);
    }

    struct Pause {
        int column, row;
        std::string text;
    };
    std::deque<int> keys;
    std::deque<std::string> answers;
    std::function<void()> afterInput;
    std::vector<unsigned> tones;
    std::vector<Pause> pauses;
    ui::MemorySurface surface{80, 25};
    ui::Screen screen{surface, 80, 25};
    ui::Window window{screen, 1, 1, 80, 24, ui::Color(7, 0)};
};

struct Rig {
    explicit Rig(TerminalOptions options = {}, const Clock& clock = systemClock(),
                 std::function<void(std::atomic<bool>*)> breakFlag = {})
        : task(true, clock), modem(line.a(), ModemSettings{}, task, log),
          terminal(TerminalParts{modem,
                                 log,
                                 task,
                                 view,
                                 zmodem,
                                 values,
                                 {},
                                 {},
                                 {},
                                 {},
                                 std::move(breakFlag),
                                 {},
                                 [](unsigned n) { return n - 1; }},
                   withTables(std::move(options))) {}
    static TerminalOptions withTables(TerminalOptions o) {
        if (o.in[0] == 0 && o.in[1] == 0) o.in.fill(0xFFFF);
        if (o.out[0] == 0 && o.out[1] == 0) o.out.fill(0xFFFF);
        return o;
    }
    // What the terminal sent to the remote.
    std::string sent() {
        std::string s;
        std::uint8_t b[256];
        for (long n; (n = line.b().read(b, sizeof b)) > 0;)
            s.append(reinterpret_cast<char*>(b), static_cast<std::size_t>(n));
        return s;
    }
    void remote(const std::string& bytes) {
        static_cast<void>(
            line.b().write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    bool logged(const std::string& utf8) const {
        for (const std::string& l : log.utf8())
            if (l.find(utf8) != std::string::npos) return true;
        return false;
    }

    test::MemoryLine line;
    test::RecordingLog log;
    MTask task;
    Modem modem;
    MemoryView view;
    ZmodemOptions zmodem;
    ui::RememberedValues values;
    Terminal terminal;
};

struct Case {
    const char* name;
    std::string remote; // waiting on the line before the terminal starts
    std::vector<int> keys;
    std::string sent; // what reached the remote
    std::string row1 = {};
    std::vector<std::string> logged = {};
};

TEST(Terminal, KeysEchoTranslationAndAnswers) {
    TerminalOptions o;
    o.in.fill(0xFFFF);
    o.out.fill(0xFFFF);
    o.out['a'] = 'b';
    o.in['b'] = 'c';
    o.words.emplace_back("Name?", "GUEST", Pair::doModem);
    o.sound = true;
    const Case cases[] = {
        {"plain characters go out, translated", "", {'a', 'x'}, "bx"},
        {"with translation off they go out as typed",
         "",
         {kAltT, 'a'},
         "a",
         "",
         {"Трансляция выключена"}},
        {"f1 and the up arrow send their sequences", "", {kF1, kUp}, "\x1bOP\x1b[A"},
        {"an unknown extended key only beeps", "", {kAltQ}, ""},
        {"local echo shows the byte through the incoming table",
         "",
         {kAltE, 'a'},
         "b",
         "c",
         {"Локальное эхо включено"}},
        {"an Answer pair sends its text after the word", "Name?", {}, "GUEST", "Name?"},
        {"a cursor report goes out as typed", "\x1b[3;7H\x1b[6n", {}, "\x1b[3;7R"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(o);
        r.remote(c.remote);
        r.view.keys.assign(c.keys.begin(), c.keys.end());
        // The remote's bytes arrive one per pass: Alt-X after enough passes for them.
        for (std::size_t i = 0; i < c.remote.size() + 8; ++i)
            r.view.keys.push_back(0x2A00); // a key of no function: a beep each
        r.view.keys.push_back(kAltX);
        r.terminal.terminal();
        EXPECT_EQ(r.sent(), c.sent);
        EXPECT_EQ(r.view.row(1).substr(0, c.row1.size()), c.row1);
        for (const std::string& l : c.logged)
            EXPECT_TRUE(r.logged(l)) << l;
        EXPECT_TRUE(r.logged("Терминал завершился"));
        EXPECT_EQ(r.terminal.state(), 0);
    }
}

TEST(Terminal, BreakSendsCharacterThreeAndTheFlagIsGivenBack) {
    std::vector<std::atomic<bool>*> flags;
    Rig r({}, systemClock(), [&](std::atomic<bool>* flag) {
        flags.push_back(flag);
        if (flag) *flag = true; // Ctrl-C as the terminal starts
    });
    r.view.keys = {0x2A00, kAltX};
    r.terminal.terminal();
    EXPECT_EQ(r.sent(), "\x03");
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_NE(flags[0], nullptr);
    EXPECT_EQ(flags[1], nullptr);
}

TEST(Terminal, CaptureIsByteForByteAndFollowsNoLink) {
    test::TempDir dir;
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link at the name" : "a new file");
        const std::string name = dir.path().string() + (link ? "/Link.Cap" : "/Stream.Cap");
        const std::string target = dir.path().string() + "/target";
        if (link) std::filesystem::create_symlink(target, name);
        Rig r;
        r.view.answers.push_back(name);
        const std::string stream("\x1b[2Jart\x00\xff\r\n", 11);
        r.view.afterInput = [&] { r.remote(stream); }; // once the file is asked for
        r.view.keys = {kAltL};
        for (int i = 0; i < 14; ++i)
            r.view.keys.push_back(0x2A00);
        r.view.keys.push_back(kAltX);
        r.terminal.terminal();
        if (link) {
            EXPECT_FALSE(std::filesystem::exists(target));
            EXPECT_TRUE(r.logged("Невозможно открыть"));
        } else {
            std::ifstream f(name, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(f)), {});
            EXPECT_EQ(got, stream);
            EXPECT_TRUE(r.logged("Открыт файл сохранения"));
        }
    }
}

TEST(Terminal, RedialPauseOnTheTaskClock) {
    ManualClock clock; // moved by the pauses alone, never by a busy machine
    TerminalOptions o;
    o.reDial = 5;
    {
        Rig r(o, clock);
        const std::uint64_t before = clock.ms();
        EXPECT_TRUE(r.terminal.redialPause());
        EXPECT_GE(clock.ms() - before, 5000u);
        ASSERT_FALSE(r.view.pauses.empty());
        EXPECT_EQ(r.view.pauses.front().text, "Осталось 5 секунд до следующей попытки.");
        // Every second of the count is shown, in order.
        std::vector<std::string> counted;
        for (const auto& p : r.view.pauses)
            if (counted.empty() || counted.back() != p.text) counted.push_back(p.text);
        for (int left = 5; left >= 1; --left)
            EXPECT_EQ(counted.at(static_cast<std::size_t>(5 - left)),
                      "Осталось " + std::to_string(left) + " секунд до следующей попытки.");
        // Every 2 seconds the window moves (to the random place: here the last one).
        EXPECT_EQ(r.view.pauses.front().column, 17);
        EXPECT_EQ(r.view.pauses.back().column, 1 + (80 - 45 - 4 - 1));
        EXPECT_EQ(r.view.pauses.back().row, 1 + (25 - 5 - 3 - 1));
    }
    {
        Rig r(o, clock);
        r.view.keys = {1}; // Ctrl-A
        EXPECT_FALSE(r.terminal.redialPause());
    }
    {
        Rig r(o, clock);
        r.remote("RING");
        const std::uint64_t before = clock.ms();
        EXPECT_TRUE(r.terminal.redialPause());
        EXPECT_LT(clock.ms() - before, 5000u);
    }
    {
        TerminalOptions none;
        Rig r(none, clock);
        EXPECT_TRUE(r.terminal.redialPause());
        EXPECT_TRUE(r.view.pauses.empty());
    }
}

} // namespace
} // namespace kolok
