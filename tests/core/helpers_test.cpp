#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/helpers.h"
#include "core/log.h"
#include "core/mtask.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using kolok::test::RecordingLog;

TEST(Helpers, TimeTexts) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } maketime[] = {
        {0, "00:00"}, {59, "00:59"}, {99 * 60 + 59, "99:59"}, {6000, "  100"}, {-5, "00:00"}};
    for (const auto& c : maketime)
        EXPECT_EQ(MAKETIME(c.seconds), c.text) << c.seconds;

    const struct {
        std::int64_t t;
        const char* text;
    } durations[] = {{0, "00:00"},          {59, "00:59"},
                     {3600, "01:00:00"},    {86400, "1-00:00:00"},
                     {90061, "1-01:01:01"}, {10 * 86400 + 61, "10-00:01:01"}};
    for (const auto& c : durations)
        EXPECT_EQ(STRTIME(c.t, false), c.text) << c.t;

    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(STRTIME(946684800, true), "Sat 01 Jan 00:00:00");
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Helpers, Sizes) {
    const struct {
        std::uint64_t size;
        const char* text;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1K"},
                 {1535, "1K"},
                 {1536, "2K"},
                 {1023999, "1000K"},
                 {1024000, "1M"},
                 {1048576, "1M"},
                 {1572864, "2M"},
                 {1572863, "1M"},
                 {5000000000ull, "4768M"}};
    for (const auto& c : cases)
        EXPECT_EQ(STRBIG(c.size), c.text) << c.size;
}

TEST(Helpers, HashAndMatching) {
    EXPECT_EQ(STRHASH(""), 0);
    EXPECT_EQ(STRHASH("abc"), 0x123);
    EXPECT_EQ(STRHASH("\x80"), -128); // high bytes count as negative
    EXPECT_EQ(STRHASH(std::string(40, 'a')), STRHASH(std::string(40, 'a')));

    EXPECT_EQ(BEGIN("", "text"), 1);
    EXPECT_EQ(BEGIN("TE", "text"), 1);
    EXPECT_EQ(BEGIN("texts", "text"), 0);
    EXPECT_EQ(INCLUDESTR("Kolok!.Ctl", "OK!."), 1);
    EXPECT_EQ(INCLUDESTR("abc", "abcd"), 0);
    EXPECT_EQ(INCLUDESTR("abc", ""), 1);
    EXPECT_EQ(INCLUDESTR("abc", "bd"), 0);
}

// Passwords and names compared: whole, but for the case of Latin letters.
TEST(Helpers, SameIgnoringCase) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"Secret", "sECRET", true},   {"", "", true},
        {"secret", "secre", false},   {"secre", "secret", false},    // no prefix match
        {"se\0x"sv, "SE\0X"sv, true}, {"se\0x"sv, "se\0y"sv, false}, // a NUL ends nothing
        {"se\0"sv, "se"sv, false},    {".REQ", ".req", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameIgnoringCase(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(Helpers, CapitalizeChangesOnlyTheLastComponent) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"KOLOK!.CTL", "Kolok!.Ctl"},
        {"my.ctl", "My.Ctl"},
        {"/fido/KOLOK!.CTL", "/fido/Kolok!.Ctl"},
        {"/Etc/FIDO/x2y_z.ctl", "/Etc/FIDO/X2Y_Z.Ctl"},
        {"rel/dir/", "rel/dir/"},
        {"", ""},
        {"\xA0\xA1.ctl", "\xA0\xA1.Ctl"}, // only Latin letters change
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        capitalize(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Helpers, MakePath) {
    test::TempDir dir;
    const std::string file = dir.write("file", "x");
    EXPECT_EQ(MAKEPATH(dir / "a/b/c/"), 0);
    struct stat st;
    EXPECT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(MAKEPATH(dir / "a/b/c/"), 0); // exists
    EXPECT_EQ(MAKEPATH(file + "/"), 5);     // a file of the same name
    EXPECT_EQ(MAKEPATH(file + "/sub/"), 5); // a parent is a file
    EXPECT_EQ(MAKEFILEPATH(dir / "x/y/z.log"), 0);
    EXPECT_EQ(::stat((dir / "x/y").c_str(), &st), 0);
    EXPECT_EQ(MAKEFILEPATH("plain.log"), 0);
}

TEST(Helpers, ItemTextsAndGreetings) {
    std::ostringstream out;
    STRITEM(out, "a\rb\x01\xC0");
    STRITEM(out, static_cast<const char*>(nullptr));
    EXPECT_EQ(out.str(), "a\\x0Db\\x01\xC0<NULL>");

    const struct {
        int a, b, c, draw, month, day, index;
    } cases[] = {
        {1, 1, 5, 0, 5, 29, 1}, {1, 1, 5, 0, 4, 1, 2},  {1, 1, 5, 0, 12, 31, 3},
        {1, 1, 5, 0, 1, 7, 4},  {1, 1, 5, 0, 6, 15, 0}, {1, 2, 5, 1, 5, 29, 0}, // draw >= a
        {1, 0, 5, 0, 5, 29, 0}, {1, 1, 4, 0, 1, 7, 0},                          // c too small
    };
    for (const auto& c : cases)
        EXPECT_EQ(todayMessageIndex(c.a, c.b, c.c, c.draw, c.month, c.day), c.index)
            << c.month << "/" << c.day;
    const int today = TODAYMESSAGE(1, 1, 5);
    EXPECT_TRUE(today >= 0 && today < 5);
    // One table serves the log after start-up and the greeting sent to callers.
    EXPECT_STREQ(greetingText(0), "!Ку, pодной! Поехали... :-)"_cp);
    EXPECT_STREQ(greetingText(1), "!А у Yorvel`а день рождения! Пора пить пиво. :-)"_cp);
    EXPECT_STREQ(greetingText(4), "!С Рождеством Христовым! :-)"_cp);
}

TEST(Helpers, SystemErrorTexts) {
    errno = ENOENT;
    EXPECT_EQ(SYSERR(), "No such file or directory");
    EXPECT_EQ(utf8FromCp866(errorText(99999)), "Неизвестная ошибка 0x1869F");
    RecordingLog log;
    reportSystemError(&log, ENOENT);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(utf8FromCp866(log.lines()[0]), "Linux ошибка:");
    EXPECT_EQ(log.lines()[1], "  No such file or directory");
}

TEST(Timers, StoppedRunningAndRounding) {
    Timer t;
    t.startTimer(0);
    EXPECT_FALSE(t.running());
    EXPECT_TRUE(t.isTimeOut());
    t.startTimer(100000);
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.isTimeOut());
    EXPECT_EQ(t.secsLeft(), 100); // 99 999 or 100 000 ms left: rounded up
    t.startTimer(1500);
    EXPECT_EQ(t.secsLeft(), 2);
    t.endTimer();
    EXPECT_FALSE(t.running());
    const MTask exclusive(false), sliced(true);
    t.startTimer(30);
    t.waitTimer(exclusive);
    EXPECT_TRUE(t.isTimeOut());
    EXPECT_EQ(sliced.version().rfind("Linux", 0), 0u);
    EXPECT_EQ(utf8FromCp866(exclusive.version()).find(", монопольно!"),
              utf8FromCp866(exclusive.version()).size() - std::string(", монопольно!").size());
}

TEST(Timers, DeadlinesAndWaitsOnTheTasksClock) {
    ManualClock clock;
    Timer t(clock);
    t.startTimer(1500);
    // The deadline itself is not yet a time-out: the timer expires the millisecond after.
    const struct {
        std::uint64_t move, rest;
        unsigned secs;
        bool timedOut;
    } steps[] = {{0, 1500, 2, false},
                 {500, 1000, 1, false},
                 {999, 1, 1, false},
                 {1, 0, 0, false},
                 {1, 0, 0, true}};
    for (const auto& s : steps) {
        clock.advance(s.move);
        EXPECT_EQ(t.rest(), s.rest);
        EXPECT_EQ(t.secsLeft(), s.secs);
        EXPECT_EQ(t.isTimeOut(), s.timedOut);
    }
    // Yields, delays and sleeps move the task's clock instead of waiting.
    const MTask task(true, clock);
    std::uint64_t before = clock.ms();
    task.yield();
    EXPECT_EQ(clock.ms() - before, MTask::kYieldMs);
    before = clock.ms();
    task.delay(100); // a plain sleep below 250 ms
    EXPECT_EQ(clock.ms() - before, 100u);
    before = clock.ms();
    task.delay(1000); // yields until the timer has expired
    EXPECT_EQ(clock.ms() - before, 1000u + MTask::kYieldMs);
    before = clock.ms();
    sleepSeconds(task, 2);
    EXPECT_GE(clock.ms() - before, 2000u);
    EXPECT_LE(clock.ms() - before, 2000u + MTask::kYieldMs);
}
