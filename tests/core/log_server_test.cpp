#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log_server.h"
#include "core/log_view.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct RecordingView : LogView {
    int width = 0;
    bool terminalWindow = false;
    mutable std::mutex m;
    std::vector<std::string> log, terminal;
    int logWindowWidth() const override { return width; }
    void writeLogWindow(std::string_view s) override {
        std::lock_guard<std::mutex> g(m);
        log.emplace_back(s);
    }
    bool hasTerminalWindow() const override { return terminalWindow; }
    void writeTerminalWindow(std::string_view s) override {
        std::lock_guard<std::mutex> g(m);
        terminal.emplace_back(s);
    }
};

// Lines of the file without their CR LF; a last line without CR LF is kept as it is.
std::vector<std::string> fileLines(const std::string& content) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        out.push_back(content.substr(start, end - start));
    if (start < content.size()) out.push_back(content.substr(start));
    return out;
}

// The text part of a file line (after "dd/mm/yy hh:mm:ss M ").
std::string textOf(const std::string& line) {
    auto p = line.find(' ', line.find(' ') + 1);
    return p == std::string::npos || p + 3 > line.size() ? std::string() : line.substr(p + 3);
}

struct Fixture {
    TempDir dir;
    RecordingView view;
    LogServerOptions options;
    Fixture() {
        options.LogName = dir / "log/Kolok!.Log";
        options.console = nullptr;
        options.tickInterval = std::chrono::hours(1);
    }
    std::string file() const { return TempDir::readFile(options.LogName); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : fileLines(file()))
            out.push_back(textOf(l));
        return out;
    }
};

// The mode marker byte of a file line.
char markerOf(const std::string& line) {
    auto p = line.find(' ', line.find(' ') + 1);
    return p == std::string::npos || p + 1 >= line.size() ? 0 : line[p + 1];
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST(LogServer, LineFormsInFileAndOnScreen) {
    Fixture f;
    std::time_t y2000 = 961070400; // 15 Jun 2000 12:00 UTC
    f.options.now = [&] { return y2000; };
    f.view.width = 20;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    logMessage(log, "!screen only");
    logMessage(log, "a\tb");
    logMessage(log, "%s", "x\x1b[2J\x7f\x08y");
    logMessage(log, "0123456789abcdefghijklmnop");
    ASSERT_TRUE(log.sync());

    const auto lines = fileLines(f.file());
    const auto texts = f.texts();
    EXPECT_FALSE(contains(texts, "screen only"));
    EXPECT_TRUE(contains(texts, "a^Ib"));
    EXPECT_TRUE(contains(texts, "x^[[2J^?^Hy")); // ESC, DEL and BS neither in the file
    EXPECT_TRUE(contains(texts, "0123456789abcdefghijklmnop")); // the file keeps it whole
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(5, 4), "/100"); // year since 1900
    EXPECT_EQ(markerOf(lines.front()), '\x04');    // mailer mode marker
    // The start lines: an empty line, then the start and the thread lines.
    EXPECT_EQ(texts.front(), "");
    EXPECT_EQ(texts[1].rfind("Hачало, The Kolok! "_cp, 0), 0u) << texts[1];

    std::lock_guard<std::mutex> g(f.view.m);
    auto shown = [&](const std::string& suffix) {
        for (const auto& s : f.view.log)
            if (s.size() >= suffix.size() &&
                s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
                return s;
        return std::string();
    };
    EXPECT_EQ(shown(" screen only").substr(0, 2), "\r\n");
    EXPECT_NE(shown(" aIb"), "");      // the shown text has the control byte replaced
    EXPECT_NE(shown(" x[[2J?Hy"), ""); // nor on the screen
    // Prefix and text fill the width less one, ending in the 0x1A mark.
    EXPECT_TRUE(contains(f.view.log, "\r\n12:00 0123456789ab\x1A"));
}

TEST(LogServer, TerminalModeMarkerAndWindow) {
    Fixture f;
    f.view.terminalWindow = true;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    log.setTerminalMode(true);
    logMessage(log, "in terminal");
    ASSERT_TRUE(log.sync());
    bool seen = false;
    for (const auto& l : fileLines(f.file()))
        if (textOf(l) == "in terminal") {
            seen = true;
            EXPECT_EQ(markerOf(l), '\xFE');
        }
    EXPECT_TRUE(seen);
    std::lock_guard<std::mutex> g(f.view.m);
    ASSERT_FALSE(f.view.terminal.empty());
    EXPECT_EQ(f.view.terminal.back().substr(f.view.terminal.back().size() - 13), "in terminal\r\n");
}

TEST(LogServer, StopWritesEverythingAndRefusesLaterLines) {
    Fixture f;
    f.options.LogBuffer = 64;
    {
        LogServer log(f.options, f.view);
        logMessage(log, "posted before start");
        ASSERT_EQ(log.start(), 0);
        for (int i = 0; i < 500; ++i)
            logMessage(log, "line %d", i);
        log.stop();
        EXPECT_EQ(logMessage(log, "too late"), 1);
        EXPECT_EQ(log.start(), 2); // stays stopped
    }
    const auto texts = f.texts();
    EXPECT_TRUE(contains(texts, "posted before start"));
    EXPECT_TRUE(contains(texts, "line 0"));
    EXPECT_TRUE(contains(texts, "line 499"));
    EXPECT_FALSE(contains(texts, "too late"));
}

TEST(LogServer, SmallBufferIsWrittenInSteps) {
    Fixture f;
    f.options.now = [] { return std::time_t(1766400000); }; // December 2025: year field 125
    f.options.LogBuffer = 1;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    ASSERT_TRUE(log.sync()); // start lines written; the buffer is empty now
    const std::size_t base = f.file().size();
    // 30 lines of 100 buffer bytes each (21 header bytes, 78 text bytes, the newline).
    const std::string text(78, 'x');
    for (int i = 0; i < 30; ++i)
        logMessage(log, "%s", text.c_str());
    // Two full buffers (2048 of the 3000 bytes) reach the file without any flush.
    auto lf = [&] {
        std::string c = f.file().substr(base), out;
        for (char ch : c)
            if (ch != '\r') out += ch;
        return out;
    };
    for (int i = 0; i < 200 && lf().size() < 2048; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lf().size(), 2048u);
    log.stop();
    EXPECT_EQ(lf().size(), 3000u);
}

TEST(LogServer, EightThreadsLoseNothingAndKeepTheirOrder) {
    Fixture f;
    f.options.LogBuffer = 8;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                // Short and long texts alternate: both kinds of storage pass through the queue.
                if (logMessage(log, "T%d %d%s", t, i, i % 2 ? " and some more words to say" : "") !=
                    0)
                    ++failures;
        });
    for (auto& th : threads)
        th.join();
    log.stop();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const auto& text : f.texts()) {
        int t, i;
        if (std::sscanf(text.c_str(), "T%d %d", &t, &i) != 2) continue;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::string whole = "T" + std::to_string(t) + " " + std::to_string(i) +
                                  (i % 2 ? " and some more words to say" : "");
        EXPECT_EQ(text, whole);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

// Two threads take turns: each line is posted after the other thread's line before it, from
// another shard of the queue, so the file must show them strictly alternating.
TEST(LogServer, LinesOfThreadsTakingTurnsKeepTheirOrder) {
    Fixture f;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    constexpr int kTurns = 3000;
    std::atomic<int> turn{0};
    auto player = [&](int me) {
        for (int i = me; i < kTurns; i += 2) {
            for (int t; (t = turn.load()) != i;)
                turn.wait(t);
            logMessage(log, "turn %d", i);
            turn.store(i + 1);
            turn.notify_all();
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    log.stop();
    int next = 0;
    for (const auto& text : f.texts()) {
        int i;
        if (std::sscanf(text.c_str(), "turn %d", &i) != 1) continue;
        ASSERT_EQ(i, next);
        ++next;
    }
    EXPECT_EQ(next, kTurns);
}

TEST(LogServer, AnotherProgramReadsCompleteLinesBetweenFlushes) {
    Fixture f;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i)
            logMessage(log, "round %d line %d", round, i);
        ASSERT_TRUE(log.sync());
        ProgramRun cat;
        cat.path = "/bin/cat";
        cat.args = {f.options.LogName};
        ProgramResult r = runProgram(cat);
        ASSERT_EQ(r.exitCode, 0);
        ASSERT_GE(r.out.size(), 2u);
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
        const auto lines = fileLines(r.out);
        EXPECT_EQ(textOf(lines.back()), "round " + std::to_string(round) + " line 99");
    }
}

TEST(LogServer, TickerWritesWithoutFlushRequests) {
    Fixture f;
    kolok::ManualClock clock;
    f.options.tickInterval = std::chrono::seconds(10);
    f.options.clock = &clock;
    LogServer log(f.options, f.view);
    ASSERT_EQ(log.start(), 0);
    EXPECT_GT(log.tickerThreadId(), 0);
    auto seenWithin = [&](int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (contains(f.texts(), "ticked")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return contains(f.texts(), "ticked");
    };
    auto waiting = [&] {
        for (int i = 0; i < 200 && clock.waiters() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return clock.waiters() == 1;
    };
    ASSERT_TRUE(waiting()); // the ticker has begun its interval
    logMessage(log, "ticked");
    clock.advance(9000);
    EXPECT_FALSE(seenWithin(50)); // the interval has not passed
    clock.advance(1000);
    EXPECT_TRUE(seenWithin(2000));
}

namespace {

// A line that records its RTS changes.
struct RtsLine : Port {
    std::mutex m;
    std::vector<bool> rts;
    int getByte() override { return kNoByte; }
    bool hasByte() override { return false; }
    long inputCount() override { return 0; }
    void purgeInput() override {}
    long writeBlock(const std::uint8_t*, std::size_t n) override { return static_cast<long>(n); }
    PutResult putByte(bool, std::uint8_t) override { return PutResult::Sent; }
    StageResult putBuffered(std::uint8_t) override { return StageResult::Stored; }
    PutResult flushBuffered() override { return PutResult::Sent; }
    SendResult sendBlock(std::uint32_t, std::size_t, const std::uint8_t*) override {
        return SendResult::Sent;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override { return false; }
    bool waitCarrier() override { return false; }
    void setDtr(bool) override {}
    void setRts(bool on) override {
        std::lock_guard<std::mutex> g(m);
        rts.push_back(on);
    }
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return 0; }
    bool hardFlow() const override { return true; }
};

} // namespace

TEST(LogServer, WritesAreBracketedByRtsAndCharsetIsSelectable) {
    Fixture f;
    f.options.LogCharset = "UTF-8";
    RtsLine line;
    LogServer log(f.options, f.view);
    log.setLine(&line);
    ASSERT_EQ(log.start(), 0);
    logText(log, "Конец"_cp);
    ASSERT_TRUE(log.sync());
    EXPECT_TRUE(contains(f.texts(), "Конец")); // UTF-8 in the file
    std::lock_guard<std::mutex> g(line.m);
    ASSERT_EQ(line.rts.size(), 2u);
    EXPECT_FALSE(line.rts[0]);
    EXPECT_TRUE(line.rts[1]);
}

TEST(LogServer, UncreatableLogFileFailsTheStart) {
    Fixture f;
    const std::string blocker = f.dir.write("plain", "x");
    f.options.LogName = blocker + "/Kolok!.Log";
    std::FILE* console = std::tmpfile();
    f.options.console = console;
    LogServer log(f.options, f.view);
    EXPECT_EQ(log.start(), 2);
    std::rewind(console);
    char block[512] = {};
    std::size_t n = std::fread(block, 1, sizeof block - 1, console);
    std::fclose(console);
    EXPECT_NE(std::string(block, n).find("Не могу создать протокол `"), std::string::npos) << block;
    EXPECT_NE(std::string(block, n).find("Not a directory"), std::string::npos) << block;
}
