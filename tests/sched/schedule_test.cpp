#include "sched/schedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/change_watch.h"
#include "platform/cp866.h"
#include "sched/schedule_file.h"
#include "tests/support/recording_log.h"

namespace fs = std::filesystem;
using namespace kolok;
using kolok::test::RecordingLog;

namespace {

struct FakeClock : WallClock {
    std::time_t t = 0;
    std::time_t now() const override { return t; }
};

// Local time; 21 Dec 2026 is a Monday.
std::time_t at(int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

SchedRecord event(const char* name, std::int16_t type, std::int32_t start,
                  std::int16_t dayOfWeek = 0, std::int16_t dayOfMonth = 0) {
    SchedRecord r;
    r.Type = type;
    r.Action = SchedActionLog;
    r.Name = name;
    r.Start = start;
    r.DayOfWeek = dayOfWeek;
    r.DayOfMonth = dayOfMonth;
    return r;
}

constexpr std::int32_t hm(int h, int m) {
    return (h * 60 + m) * 60;
}

// File times move in coarse ticks: waits until a file written now gets a later status-change
// time than `path`, so that the next file written counts as newer.
void waitForLaterFileTime(const fs::path& path) {
    struct stat ref {};
    ASSERT_EQ(::stat(path.c_str(), &ref), 0);
    const fs::path probe = path.string() + ".probe";
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(probe) << i;
        struct stat st {};
        ::stat(probe.c_str(), &st);
        if (st.st_ctim.tv_sec > ref.st_ctim.tv_sec ||
            (st.st_ctim.tv_sec == ref.st_ctim.tv_sec && st.st_ctim.tv_nsec > ref.st_ctim.tv_nsec))
            break;
        ::usleep(1000);
    }
    fs::remove(probe);
}

class ScheduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kolok_sched_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        options.schedule = (dir / "Kolok!.Sch").string();
        options.compiled = (dir / "Kolok!.Scc").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A schedule as a fresh start would have it: the events written by an earlier compile.
    Schedule started(const std::vector<SchedRecord>& events) {
        std::ofstream(options.compiled, std::ios::binary)
            << encodeSchedule(ScheduleDate::local(clock.t), events);
        Schedule s(log, clock, options);
        EXPECT_EQ(s.loadSchedule(), 0);
        return s;
    }

    // Runs one pass at time t and returns the names of the events that ran.
    std::vector<std::string> pass(Schedule& s, std::time_t t, int result = 0) {
        clock.t = t;
        std::vector<std::string> ran;
        EXPECT_EQ(s.runDueEvents([&](SchedRecord& r) {
            ran.push_back(*r.Name);
            return r.RC;
        }),
                  result);
        return ran;
    }

    using Names = std::vector<std::string>;
    fs::path dir;
    RecordingLog log;
    FakeClock clock;
    ScheduleOptions options;
};

} // namespace

TEST_F(ScheduleTest, ForceRunsLaterThatDayEventOnlyWithinTrashhold) {
    struct Case {
        std::int16_t type;
        int hour, minute, second;
        bool runs;
    } const cases[] = {
        {SchedTypeEvent, 9, 59, 59, false}, {SchedTypeEvent, 10, 0, 0, true},
        {SchedTypeEvent, 11, 0, 0, true},   {SchedTypeEvent, 11, 0, 1, false},
        {SchedTypeEvent, 11, 30, 0, false}, {SchedTypeForce, 11, 30, 0, true},
        {SchedTypeForce, 23, 59, 59, true},
    };
    for (const auto& c : cases) {
        clock.t = at(22, 0, 0);
        Schedule s = started({event("Ten", c.type, hm(10, 0))});
        const Names ran = pass(s, at(22, c.hour, c.minute, c.second));
        EXPECT_EQ(ran.size(), c.runs ? 1u : 0u) << c.type << " at " << c.hour << ":" << c.minute;
        if (c.runs) {
            EXPECT_EQ(pass(s, at(22, c.hour, c.minute, c.second + 1)), Names{}) << "ran twice";
        }
    }
}

TEST_F(ScheduleTest, EventsRunInFileOrder) {
    clock.t = at(22, 0, 0);
    Schedule s =
        started({event("Ten", SchedTypeEvent, hm(10, 0)), event("Nine", SchedTypeForce, hm(9, 0)),
                 event("NineLate", SchedTypeEvent, hm(9, 0))});
    EXPECT_EQ(pass(s, at(22, 9, 30)), Names{}); // the scan waits at 10:00
    EXPECT_EQ(s.nextEvent()->Name, "Ten");
    EXPECT_EQ(pass(s, at(22, 10, 5)),
              (Names{"Ten", "Nine"})); // 09:00 Event is more than an hour late
    EXPECT_EQ(pass(s, at(22, 23, 0)), Names{});
    EXPECT_TRUE(log.contains("Событие `Ten'"_cp));
}

TEST_F(ScheduleTest, DayOfWeekAndMonthAndTimesThatNeverCome) {
    clock.t = at(21, 0, 0);
    Schedule s = started({event("Monday", SchedTypeForce, hm(9, 15), 1),
                          event("Day22", SchedTypeForce, hm(0, 5), 0, 22),
                          event("Never", SchedTypeForce, hm(25, 0)),
                          event("After", SchedTypeForce, hm(0, 0))});
    EXPECT_EQ(pass(s, at(21, 12, 0)), Names{"Monday"}); // Monday, later than 09:15
    EXPECT_EQ(pass(s, at(21, 23, 59, 59)), Names{});    // 25:00 holds the scan all day
    EXPECT_EQ(s.nextEvent()->Name, "Never");
    EXPECT_EQ(pass(s, at(22, 0, 10)), Names{"Day22"}); // Tuesday the 22nd
    EXPECT_EQ(pass(s, at(23, 12, 0)), Names{});
}

TEST_F(ScheduleTest, DoneMarksSurviveARestartAndClearOnANewDate) {
    clock.t = at(22, 8, 0);
    {
        Schedule s = started(
            {event("Ten", SchedTypeForce, hm(10, 0)), event("Noon", SchedTypeForce, hm(12, 0))});
        EXPECT_EQ(pass(s, at(22, 10, 1)), Names{"Ten"});
    }
    Schedule again(log, clock, options); // restarted the same day
    ASSERT_EQ(again.loadSchedule(), 0);
    EXPECT_EQ(again.events()[0].Code, 1);
    EXPECT_EQ(pass(again, at(22, 12, 30)), Names{"Noon"});

    Schedule tomorrow(log, clock, options); // restarted the next day: all pending again
    ASSERT_EQ(tomorrow.loadSchedule(), 0);
    EXPECT_EQ(pass(tomorrow, at(23, 12, 30)), (Names{"Ten", "Noon"}));
    ScheduleDate stored;
    std::vector<SchedRecord> events;
    std::ifstream in(options.compiled, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(decodeSchedule(bytes, stored, events), CompiledFault::None);
    EXPECT_EQ(stored, ScheduleDate::local(at(23, 0, 0)));
    EXPECT_EQ(events[0].Code + events[1].Code, 2);
}

TEST_F(ScheduleTest, AnExitCodeEndsThePassAtOnceWithTheMarkKept) {
    clock.t = at(22, 0, 0);
    SchedRecord exit5 = event("Night", SchedTypeEvent, hm(23, 0));
    exit5.Action = SchedActionExit;
    exit5.RC = 5;
    Schedule s = started({exit5, event("Later", SchedTypeForce, hm(23, 0))});
    EXPECT_EQ(pass(s, at(22, 23, 0), 5), Names{"Night"});
    EXPECT_EQ(s.events()[0].Code, 1);
    EXPECT_EQ(pass(s, at(22, 23, 1)), Names{"Later"});
}

TEST_F(ScheduleTest, DamagedCompiledFileIsDeletedNeverTrusted) {
    for (const std::string& content :
         {std::string("\x16\x0c\xea\x07\x02\x05\x00", 7), std::string(64, '\xff')}) {
        std::ofstream(options.compiled, std::ios::binary) << content;
        Schedule s(log, clock, options);
        EXPECT_EQ(s.loadSchedule(), 0);
        EXPECT_TRUE(s.events().empty());
        EXPECT_TRUE(s.compiledDamaged());
        EXPECT_FALSE(fs::exists(options.compiled));
        EXPECT_TRUE(log.contains("Hевозможно пpочитать из `"_cp));
    }
    Schedule none(log, clock, options); // no compiled file: no events, no message
    log.clear();
    EXPECT_EQ(none.loadSchedule(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScheduleTest, SaveFailureIsLogged) {
    options.compiled = (dir / "missing" / "Kolok!.Scc").string();
    Schedule s(log, clock, options);
    EXPECT_EQ(s.saveSchedule(), 1);
    EXPECT_TRUE(log.contains("Hевозможно создать `"_cp));
}

TEST_F(ScheduleTest, PrepareLoadsAnUpToDateCompiledFile) {
    CfgFileList watch;
    options.watch = &watch;
    clock.t = at(22, 10, 0);
    SchedRecord ran = event("Ten", SchedTypeForce, hm(10, 0));
    ran.Code = 1;
    // No source at all: the compiled file is what there is.
    std::ofstream(options.compiled, std::ios::binary)
        << encodeSchedule(ScheduleDate::local(clock.t), {ran});
    {
        Schedule s(log, clock, options);
        EXPECT_EQ(s.prepareSchedule(), 0);
        ASSERT_EQ(s.events().size(), 1u);
        EXPECT_EQ(s.events()[0].Code, 1);
    }
    // A source older than the compiled file is not compiled again: today's marks stay.
    std::ofstream(options.schedule) << "Force Ten 10:00 Log text\n";
    waitForLaterFileTime(options.schedule);
    std::ofstream(options.compiled, std::ios::binary)
        << encodeSchedule(ScheduleDate::local(clock.t), {ran});
    Schedule s(log, clock, options);
    EXPECT_EQ(s.prepareSchedule(), 0);
    ASSERT_EQ(s.events().size(), 1u);
    EXPECT_EQ(s.events()[0].Code, 1);
    EXPECT_FALSE(log.contains("Компиляция"_cp));
    ASSERT_EQ(watch.size(), 2u); // one registration per start
    EXPECT_EQ(watch.files()[1].name(), options.schedule);
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST_F(ScheduleTest, CompilesEventsInFileOrder) {
    clock.t = at(22, 8, 0);
    std::ofstream(options.schedule) << "; nightly exit to the batch file\n"
                                       "Event Night 23:00 Exit 5\n"
                                       "Force Poll1 1.9:15 Poll Crash 2:5020/1\n"
                                       "event \"Clean up\" 1-00:05 Exec /Close \"cleanup.sh -v\"\n"
                                       "Complete.\n"
                                       "this is not read\n";
    Schedule s(log, clock, options);
    ASSERT_EQ(s.compileSchedule(), 0);
    EXPECT_TRUE(log.contains(("Компиляция "_cp + options.schedule)));
    ASSERT_EQ(s.events().size(), 3u);
    const SchedRecord& night = s.events()[0];
    EXPECT_EQ(night.Type, SchedTypeEvent);
    EXPECT_EQ(night.Action, SchedActionExit);
    EXPECT_EQ(night.Start, 23 * 3600);
    EXPECT_EQ(night.RC, 5);
    EXPECT_EQ(night.Name, "Night");
    const SchedRecord& poll = s.events()[1];
    EXPECT_EQ(poll.Type, SchedTypeForce);
    EXPECT_EQ(poll.Action, SchedActionPoll);
    EXPECT_EQ(poll.DayOfWeek, 1);
    EXPECT_EQ(poll.Start, 9 * 3600 + 15 * 60);
    EXPECT_EQ(poll.Flavour, Crash);
    ASSERT_TRUE(poll.Address);
    EXPECT_EQ(poll.Address->text(), "2:5020/1");
    const SchedRecord& clean = s.events()[2];
    EXPECT_EQ(clean.Name, "Clean up");
    EXPECT_EQ(clean.DayOfMonth, 1);
    EXPECT_EQ(clean.Action, SchedActionExecClose);
    EXPECT_EQ(clean.Params, "cleanup.sh -v");
    // The file holds today's date and the records as compiled.
    EXPECT_EQ(slurp(options.compiled), encodeSchedule(ScheduleDate::local(clock.t), s.events()));
}

TEST_F(ScheduleTest, SourceErrorsStopTheCompileWithTheirLine) {
    struct Case {
        const char* source;
        std::string message;
    } const cases[] = {
        {"Event Night 23:00 Exit 5\nEvent Late 10:00:00:00 Exit 5\n",
         "Hевеpное вpемя `10:00:00:00' в стpоке 2"_cp},
        {"\n\nForce Poll1 1.9:15 Poll Hold 2:5020/1\n", "Не ожидали `Hold' в строке 3"_cp},
        {"Event Night 23:00", "Не ожидали `EOF' в строке 1"_cp},
        {"Evnt Night 23:00 Exit 5\n", "Не ожидали `Evnt' в строке 1"_cp},
        {"Event Night 23:00 Jump 5\n", "Не ожидали `Jump' в строке 1"_cp},
        {"Event Night 23:00 Exit 5x\n", "Вместо `5x' ожидалось число в стpоке 1"_cp},
        {"Event P 23:00 Poll Crash 2:50x0/1\n", "Hевеpный адpес `2:50x0/1' в стpоке 1"_cp},
    };
    const std::string earlier =
        encodeSchedule(ScheduleDate::local(clock.t), {event("Old", SchedTypeEvent, 0)});
    for (const auto& c : cases) {
        log.clear();
        std::ofstream(options.compiled, std::ios::binary) << earlier;
        fs::last_write_time(options.compiled,
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        std::ofstream(options.schedule) << c.source;
        Schedule s(log, clock, options);
        EXPECT_EQ(s.prepareSchedule(), 1) << c.source; // start-up stops with exit code 1
        EXPECT_TRUE(log.contains(c.message)) << c.source << "\n"
                                             << (log.lines().empty() ? "" : log.lines().back());
        EXPECT_EQ(slurp(options.compiled), earlier) << "nothing is written: " << c.source;
    }
}

TEST_F(ScheduleTest, SourceWithoutEventsWritesNoCompiledFile) {
    std::ofstream(options.schedule) << "; nothing scheduled yet\nComplete.\n";
    Schedule s(log, clock, options);
    EXPECT_EQ(s.prepareSchedule(), 0);
    EXPECT_TRUE(s.events().empty());
    EXPECT_FALSE(fs::exists(options.compiled));
    fs::remove(options.schedule);
    std::ofstream(options.schedule).close();
    EXPECT_EQ(s.compileSchedule(), 0);
    EXPECT_FALSE(fs::exists(options.compiled));
}

TEST_F(ScheduleTest, PrepareCompilesAnEditedSourceOrAfterADamagedFile) {
    clock.t = at(22, 12, 0);
    std::ofstream(options.schedule) << "Force Ten 10:00 Log ten\n";
    {
        Schedule s(log, clock, options);
        ASSERT_EQ(s.prepareSchedule(), 0);
        EXPECT_EQ(pass(s, at(22, 12, 0)), Names{"Ten"});
    }
    // Edited after the compiled file was written: compiled again, with the new events.
    std::ofstream(options.schedule) << "Force Ten 10:00 Log ten\nForce Eleven 11:00 Log eleven\n";
    // (file times have a coarse tick: make the edit visibly later than the compiled file)
    fs::last_write_time(options.schedule,
                        fs::file_time_type::clock::now() + std::chrono::minutes(1));
    {
        Schedule s(log, clock, options);
        ASSERT_EQ(s.prepareSchedule(), 0);
        ASSERT_EQ(s.events().size(), 2u);
        EXPECT_EQ(s.events()[0].Code, 0);
    }
    // Garbage in the compiled file: deleted and built again from the source at once.
    fs::last_write_time(options.schedule, fs::file_time_type::clock::now() - std::chrono::hours(1));
    waitForLaterFileTime(options.schedule);
    std::ofstream(options.compiled, std::ios::binary) << std::string(40, '\x7f');
    log.clear();
    Schedule s(log, clock, options);
    ASSERT_EQ(s.prepareSchedule(), 0);
    EXPECT_TRUE(log.contains("Hевозможно пpочитать из `"_cp));
    EXPECT_TRUE(log.contains("Компиляция"_cp));
    EXPECT_EQ(s.events().size(), 2u);
    ASSERT_TRUE(fs::exists(options.compiled));
    ScheduleDate d;
    std::vector<SchedRecord> events;
    EXPECT_EQ(decodeSchedule(slurp(options.compiled), d, events), CompiledFault::None);
}

TEST_F(ScheduleTest, CreateFlagNamesFollowTheFlagsDirectory) {
    std::ofstream(options.schedule) << "Force Bare 10:00 Create done.flg\n"
                                       "Force Full 10:00 Create /var/spool/ftn/toss.now\n";
    Schedule without(log, clock, options);
    EXPECT_EQ(without.compileSchedule(), 1);
    EXPECT_TRUE(log.contains("В стpоке 1 задан флаг в каталоге `Flags'"_cp));
    EXPECT_TRUE(log.contains("секция `Miscellaneous' не pазмещена пеpед секцией `KEYs'"_cp));

    options.flags = (dir / "flags/").string();
    Schedule with(log, clock, options);
    ASSERT_EQ(with.compileSchedule(), 0);
    EXPECT_EQ(with.events()[0].Params, (dir / "flags/done.flg").string());
    EXPECT_EQ(with.events()[1].Params, "/var/spool/ftn/toss.now");

    std::ofstream(options.schedule) << "Force Wild 10:00 Create *.flg\n";
    Schedule wild(log, clock, options);
    EXPECT_EQ(wild.compileSchedule(), 1);
    EXPECT_TRUE(log.contains("В имени флага шаблоны не допускаются, стpока 1"_cp));
}

TEST_F(ScheduleTest, IncludedSourceFilesAreWatchedToo) {
    const std::string part = (dir / "night.sch").string();
    std::ofstream(part) << "Event Night 23:00 Exit 5\n";
    std::ofstream(options.schedule)
        << "Force Ten 10:00 Log ten\n@(" << part << ")\nForce Noon 12:00 Log noon\n";
    CfgFileList watch;
    options.watch = &watch;
    Schedule s(log, clock, options);
    ASSERT_EQ(s.prepareSchedule(), 0);
    ASSERT_EQ(s.events().size(), 3u);
    EXPECT_EQ(s.events()[1].Name, "Night");
    EXPECT_EQ(s.events()[2].Name, "Noon");
    ASSERT_EQ(watch.size(), 2u);
    EXPECT_EQ(watch.files()[0].name(), options.schedule);
    EXPECT_EQ(watch.files()[1].name(), part);
}

TEST_F(ScheduleTest, NightExitCompilesToTheseBytes) {
    clock.t = at(22, 8, 0); // Tuesday 22 Dec 2026
    std::ofstream(options.schedule) << "Event Night 23:00 Exit 5\n";
    Schedule s(log, clock, options);
    ASSERT_EQ(s.prepareSchedule(), 0);
    // clang-format off
    const unsigned char expected[] = {
        22, 12, 0xEA, 0x07, 2, 1, 0,  // written on 22.12.2026, a Tuesday; one event
        1,  0,  2,    0,    0, 0, 0,  0, 0, 0, // Event, Exit, not done, any day
        0x70, 0x43, 0x01, 0x00,       // start 23 x 3600
        1,  0,  0,    0,    0, 0, 0,  0, // name present, no params
        0,  0,  0,    0,    0, 0, 0,  0, // flavour 0, no address
        5,  0,                        // exit code 5
        5,  0,  'N',  'i',  'g', 'h', 't'};
    // clang-format on
    EXPECT_EQ(slurp(options.compiled),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}
