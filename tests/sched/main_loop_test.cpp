// The main loop over a real queue on a temporary outbound, with a fake line, a fake session
// driver and a clock that moves only when the loop idles, so hours pass in milliseconds.
#include "sched/main_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "config/change_watch.h"
#include "config/settings.h"
#include "mailflow/mail_flow.h"
#include "platform/cp866.h"
#include "sched/schedule.h"
#include "tests/mailflow/helpers.h"

using namespace kolok;
using kolok::mftest::RecordingLog;
using kolok::mftest::TempDir;
using kolok::mftest::writeFile;

namespace {

// Local time of a day of December 2026 (the 21st is a Monday).
std::time_t at(int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Each idle turn is 50 ms of both clocks.
struct FakeClock : LoopClock {
    std::uint64_t t = 1000;
    std::time_t wall0 = at(21, 12, 0);
    std::uint64_t ms() const override { return t; }
    std::time_t now() const override { return wall0 + static_cast<std::time_t>(t / 1000); }
    void idle() override {
        t += 50;
        if (onIdle) onIdle(t);
    }
    std::function<void(std::uint64_t)> onIdle;
};

struct FakeLine : LoopLine {
    bool dcd = false;
    std::deque<std::string> responses; // handed out one per hasByte/readResponse
    int checks = 0, resets = 0, dcdConnects = 0;
    ModemReply checkResult = ModemReply::Ok;
    bool carrier() override { return dcd; }
    bool hasByte() override { return !responses.empty(); }
    std::string readResponse(std::uint32_t) override {
        std::string r = responses.front();
        responses.pop_front();
        return r;
    }
    void connectByDcd() override { ++dcdConnects; }
    ModemReply checkModem() override {
        ++checks;
        return checkResult;
    }
    ModemReply resetModem() override {
        ++resets;
        return ModemReply::Ok;
    }
    std::vector<std::string> commands;
    CommandResult sendCommand(bool, std::string_view text) override {
        commands.emplace_back(text);
        return CommandResult::Sent;
    }
};

struct FakeSession : SessionRunner {
    std::vector<IncomingCall> answers;
    std::vector<std::string> calls;
    SessionOutcome answerResult = SessionOutcome::Ran, callResult = SessionOutcome::Ran;
    std::function<void(QueueEntry&)> onCall; // e.g. the files went out
    SessionOutcome answer(IncomingCall call) override {
        answers.push_back(call);
        return answerResult;
    }
    SessionOutcome call(QueueEntry& e) override {
        calls.push_back(e.text());
        if (onCall) onCall(e);
        return callResult;
    }
};

// Keys arrive at given times of the loop clock.
struct KeyView : MainLoopView {
    FakeClock* clock = nullptr;
    std::map<std::uint64_t, int> keys; // time -> key code
    int tones = 0, helps = 0;
    void help() override { ++helps; }
    bool keyWaiting() override { return !keys.empty() && keys.begin()->first <= clock->t; }
    int keyGet() override {
        int k = keys.begin()->second;
        keys.erase(keys.begin());
        return k;
    }
    void tone(unsigned, unsigned) override { ++tones; }
    // The modem line box: what it opened with, and the operator's edit and answer per call.
    std::vector<std::string> opened;
    std::deque<std::pair<std::string, int>> edits;
    int inputBox(std::size_t, std::string& buffer, const std::string&) override {
        opened.push_back(buffer);
        if (edits.empty()) return 1;
        auto [text, rc] = edits.front();
        edits.pop_front();
        buffer = text;
        return rc;
    }
};

SchedRecord action(SchedAction a, std::optional<std::string> params = {}, std::int16_t rc = 0) {
    SchedRecord r;
    r.Action = a;
    r.Params = std::move(params);
    r.RC = rc;
    return r;
}

// The mailer's parts around one loop.
struct Rig {
    TempDir tmp;
    RecordingLog log;
    std::unique_ptr<Settings> settings = std::make_unique<Settings>();
    FakeClock clock;
    FakeLine line;
    FakeSession session;
    KeyView view;
    CfgFileList watch;
    std::unique_ptr<MailFlow> flow;
    std::unique_ptr<RescanTimer> rescan;
    std::unique_ptr<EventKeys> actions;
    std::unique_ptr<Schedule> schedule;
    MainLoopOptions options;

    Rig() {
        settings->misc.OutBound = tmp / "out/";
        settings->misc.OutBoundZone = 2;
        for (int node : {1, 2}) {
            SystemSection sys;
            sys.address = FIDOAddress(2, 5020, node);
            sys.Phone = "100" + std::to_string(node);
            sys.Time = WorkTime("CM");
            settings->systems.push_back(sys);
        }
        view.clock = &clock;
    }
    void withSchedule(const std::string& source) {
        writeFile(tmp / "Kolok!.Sch", source);
        ScheduleOptions o;
        o.schedule = tmp / "Kolok!.Sch";
        o.compiled = tmp / "Kolok!.Scc";
        schedule = std::make_unique<Schedule>(log, clock, o);
        ASSERT_EQ(schedule->prepareSchedule(), 0);
    }
    int run() {
        return run([](const MainLoop&) {});
    }
    int run(const std::function<void(const MainLoop&)>& inspect) {
        flow = std::make_unique<MailFlow>(*settings, log, qview, nullptr);
        rescan = std::make_unique<RescanTimer>(flow->queue(), clock, options.ReScan);
        EventKeyTargets t;
        t.outbound = &flow->outbound();
        t.rescanner = rescan.get();
        t.schedule = schedule.get();
        t.housekeeping = &flow->housekeeping();
        t.resetModem = [this] { line.resetModem(); };
        actions = std::make_unique<EventKeys>(log, t);
        MainLoop loop(options, log, flow->queue(), *rescan, *actions, schedule.get(), line, session,
                      &watch, clock, view);
        loop.seed(7);
        inspect(loop);
        return loop.mainLoop();
    }
    bool logged(const char* cp866) const { return log.contains(cp866); }
    QueueView qview;
};

std::string node(int n) {
    return "2:5020/" + std::to_string(n);
}
std::string outFile(int n, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "139c%04x.%s", n, ext);
    return std::string("out/") + name;
}

} // namespace

TEST(MainLoop, EmptyExitEndsTheFirstPassOnlyWhenNothingWaits) {
    {
        Rig rig;
        rig.options.EmptyExit = 5;
        EXPECT_EQ(rig.run(), 5);
        EXPECT_TRUE(rig.logged("Очередь пустая - выход в Linux"_cp));
        EXPECT_TRUE(rig.session.calls.empty());
    }
    {
        // Mail waits: the first pass scans before it judges, calls, and ends once the queue
        // has gone empty after the session.
        Rig rig;
        rig.options.EmptyExit = 5;
        writeFile(rig.tmp / outFile(1, "out"), "packet");
        rig.session.onCall = [&](QueueEntry&) {
            std::remove((rig.tmp / outFile(1, "out")).c_str());
        };
        EXPECT_EQ(rig.run(), 5);
        EXPECT_EQ(rig.session.calls, std::vector<std::string>{node(1)});
        EXPECT_EQ(rig.line.checks, 1); // the modem check after the session
    }
}

TEST(MainLoop, CrashEntryIsCalledBeforeANormalOne) {
    Rig rig;
    rig.options.EmptyExit = 7;
    writeFile(rig.tmp / outFile(1, "out"), "normal packet"); // lower address, normal
    writeFile(rig.tmp / outFile(2, "cut"), "crash packet");
    rig.session.onCall = [&](QueueEntry& e) {
        std::remove((rig.tmp / outFile(e.node, e.node == 1 ? "out" : "cut")).c_str());
    };
    EXPECT_EQ(rig.run(), 7);
    EXPECT_EQ(rig.session.calls, (std::vector<std::string>{node(2), node(1)}));
}

TEST(MainLoop, ScanBeforeDropsAnEntryWhoseMailIsGone) {
    Rig rig;
    rig.options.EmptyExit = 4;
    rig.options.ReScan = 100000; // no timed rescan: only the check before the call sees it
    writeFile(rig.tmp / outFile(1, "out"), "packet");
    rig.clock.onIdle = [&](std::uint64_t) { std::remove((rig.tmp / outFile(1, "out")).c_str()); };
    EXPECT_EQ(rig.run(), 4);
    EXPECT_TRUE(rig.session.calls.empty());
    EXPECT_TRUE(rig.logged("!Уже все пеpедано на 2:5020/1"_cp));
}

TEST(MainLoop, RingOrCarrierStartsAnIncomingSessionThenTheModemIsChecked) {
    struct Case {
        const char* name;
        bool dcd;
        std::vector<std::string> responses;
        IncomingCall request;
    };
    const Case cases[] = {
        {"RING", false, {"NO DIALTONE|", "|RING|"}, IncomingCall::Ring},
        {"ring in lower case", false, {"ring|"}, IncomingCall::Ring},
        {"carrier without RING", true, {}, IncomingCall::Carrier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The check after the session fails: the loop ends with 1.
        rig.line.checkResult = ModemReply::Failed;
        rig.clock.onIdle = [&](std::uint64_t t) {
            if (t < 3000) return;
            rig.line.dcd = c.dcd;
            if (!c.responses.empty() && rig.line.responses.empty() && rig.session.answers.empty())
                for (const auto& r : c.responses)
                    rig.line.responses.push_back(r);
        };
        EXPECT_EQ(rig.run(), 1);
        ASSERT_EQ(rig.session.answers.size(), 1u);
        EXPECT_EQ(rig.session.answers[0], c.request);
        EXPECT_EQ(rig.line.checks, 1);
        EXPECT_TRUE(rig.logged("Hевозможно проинициализировать модем, стоп."_cp));
        EXPECT_EQ(rig.line.dcdConnects, c.dcd ? 1 : 0);
        EXPECT_EQ(rig.logged("Обнаружен DCD, начинаем сессию"_cp), c.dcd);
        if (!c.dcd) {
            EXPECT_TRUE(rig.logged("От модема получено `NO DIALTONE'"_cp) ==
                        (c.responses.size() == 2));
        }
    }
}

TEST(MainLoop, ModemFailureInASessionStopsWithOne) {
    struct Case {
        bool answer;
        const char* line;
    };
    const Case cases[] = {{true, "Ошибка в модеме пpи ответе! Стоп."_cp},
                          {false, "Ошибка в модеме пpи вызове! Стоп."_cp}};
    for (const Case& c : cases) {
        Rig rig;
        writeFile(rig.tmp / outFile(1, "cut"), "crash packet");
        if (c.answer) rig.line.responses.push_back("RING");
        rig.session.answerResult = rig.session.callResult = SessionOutcome::ModemFailed;
        EXPECT_EQ(rig.run(), 1);
        EXPECT_TRUE(rig.logged(c.line));
    }
}

TEST(MainLoop, FlagFilesAreActedOnAndDeleted) {
    Rig rig;
    const std::string logFlag = rig.tmp / "flags/log.flg", exitFlag = rig.tmp / "flags/exit.flg";
    SchedRecord first = action(SchedActionLog, "flag text"),
                second = action(SchedActionExit, {}, 9);
    first.Name = logFlag;
    second.Name = exitFlag;
    rig.options.flags = {first, second};
    writeFile(logFlag, "");
    // The exit flag appears an hour later; an Exit with code 0 would have ended nothing.
    rig.clock.onIdle = [&](std::uint64_t t) {
        if (t > 3600000 && !mftest::exists(exitFlag)) writeFile(exitFlag, "");
    };
    EXPECT_EQ(rig.run(), 9);
    EXPECT_TRUE(rig.logged((std::string("Обнаpужен флаг `"_cp) + logFlag + "'").c_str()));
    EXPECT_TRUE(rig.logged("flag text"));
    EXPECT_FALSE(mftest::exists(logFlag));
    EXPECT_FALSE(mftest::exists(exitFlag));
}

TEST(MainLoop, ChangedConfigurationEndsWithThreeAfterTheWatchInterval) {
    Rig rig;
    const std::string ctl = rig.tmp / "Kolok!.Ctl";
    writeFile(ctl, "; one");
    rig.watch.registerFile(ctl);
    rig.clock.onIdle = [&](std::uint64_t t) {
        if (t == 10000) {
            writeFile(ctl, "; two");
            mftest::setAge(ctl, 10);
        }
    };
    EXPECT_EQ(rig.run(), 3);
    // The watch asks every 300 s: the change is seen at the first check.
    EXPECT_GE(rig.clock.t, 1000 + MainLoopOptions::kWatchMs);
    EXPECT_LT(rig.clock.t, 1000 + MainLoopOptions::kWatchMs + 61000 + 2000);
}

TEST(MainLoop, ScheduleEventsRunThroughTheLoop) {
    struct Case {
        const char* name;
        const char* source;
        int startHour, startMinute;
        int rc;
    };
    const Case cases[] = {
        // Started at 11:30: the Event of 10:00 is past its hour, the Force still runs.
        {"late Event skipped, Force runs", "Event Late 10:00 Exit 4\nForce Night 11:00 Exit 5\n",
         11, 30, 5},
        {"an Event in its window", "Event Soon 12:05 Exit 6\n", 12, 0, 6},
        {"Exit 0 ends nothing", "Event Zero 12:01 Exit 0\nEvent Then 12:02 Exit 8\n", 12, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clock.wall0 = at(21, c.startHour, c.startMinute);
        rig.withSchedule(c.source);
        EXPECT_EQ(rig.run(), c.rc);
        for (const auto& e : rig.schedule->events())
            if (e.RC == c.rc) {
                EXPECT_EQ(e.Code, 1) << "done mark";
            }
    }
}

TEST(MainLoop, KeysDuringThePause) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, int>> keys;
        int rc;
        int tones;
    };
    const int altX = keyCode("alt-x"), f1 = keyCode("f1"), f2 = keyCode("f2");
    const Case cases[] = {
        {"alt-x ends with 0", {{2000, altX}}, 0, 0},
        {"a KEYS binding runs its action", {{2000, f1}}, 6, 0},
        {"an unknown key beeps", {{2000, f2}, {2100, altX}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.options.Alarm = true;
        SchedRecord k = action(SchedActionExit, {}, 6);
        k.Code = static_cast<std::int16_t>(f1);
        rig.options.keys = {k};
        for (auto [t, key] : c.keys)
            rig.view.keys[t] = key;
        EXPECT_EQ(rig.run(), c.rc);
        EXPECT_EQ(rig.view.tones, c.tones);
    }
}

TEST(MainLoop, ModemLineKeepsTheLastTextAlsoWhenCancelled) {
    Rig rig;
    const int altM = keyCode("alt-m");
    rig.view.keys = {{1000, altM}, {2000, altM}, {3000, keyCode("alt-x")}};
    rig.view.edits = {{"ATI", 1}, {"ATI|", 0}};
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.view.opened, (std::vector<std::string>{"AT|", "ATI"}));
    EXPECT_EQ(rig.line.commands, std::vector<std::string>{"ATI|"});
    EXPECT_TRUE(rig.logged("Строка в модем `ATI|'"_cp));
    EXPECT_EQ(rig.log.count("Строка в модем"_cp), 1);
}

// The 17 built-in keys come before the KEYS records: a record bound to Insert never runs.
TEST(MainLoop, BuiltInKeyTableIsTriedFirst) {
    Rig rig;
    SchedRecord k = action(SchedActionExit, {}, 6);
    k.Code = static_cast<std::int16_t>(keyCode("insert"));
    rig.options.keys = {k};
    rig.view.keys[2000] = keyCode("insert");
    rig.view.keys[2100] = keyCode("alt-x");
    std::set<std::int32_t> keys;
    std::size_t entries = 0;
    EXPECT_EQ(rig.run([&](const MainLoop& loop) {
        entries = loop.keyTable().size();
        for (const Pair& p : loop.keyTable()) {
            EXPECT_EQ(p.kind(), Pair::doKeyDo);
            keys.insert(p.key());
        }
    }),
              0);
    EXPECT_EQ(entries, 17u);
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_TRUE(keys.count(' ') && keys.count(keyCode("ctrl-q")) && keys.count(keyCode("alt-c")));
    EXPECT_EQ(rig.view.helps, 1);
}

TEST(MainLoop, SpaceEndsThePauseAndTheCallFollows) {
    Rig rig;
    rig.options.CircleMin = rig.options.CircleMax = 60;
    writeFile(rig.tmp / outFile(1, "cut"), "crash packet");
    rig.view.keys[3000] = ' ';
    rig.session.onCall = [&](QueueEntry&) { rig.view.keys[rig.clock.t] = keyCode("alt-x"); };
    EXPECT_EQ(rig.run(), 0);
    ASSERT_EQ(rig.session.calls.size(), 1u);
    EXPECT_LT(rig.clock.t, 10000u); // long before the 60 s pause would have ended
}

TEST(EventKeys, Actions) {
    TempDir tmp;
    RecordingLog log;
    Settings s;
    s.misc.OutBound = tmp / "out/";
    s.misc.OutBoundZone = 2;
    QueueView qview;
    MailFlow flow(s, log, qview, nullptr);
    FakeClock clock;
    RescanTimer rescan(flow.queue(), clock, 600);
    int resets = 0;
    EventKeyTargets t;
    t.outbound = &flow.outbound();
    t.rescanner = &rescan;
    t.housekeeping = &flow.housekeeping();
    t.resetModem = [&] { ++resets; };
    EventKeys keys(log, t);

    auto withAddress = [](SchedAction a, int flavour, std::optional<std::string> params = {}) {
        SchedRecord r = action(a, std::move(params));
        r.Flavour = flavour;
        r.Address = FIDOAddress(2, 5020, 3);
        return r;
    };
    struct Case {
        const char* name;
        SchedRecord record;
        const char* logged; // CP866, or null
        std::string file;   // exists afterwards (relative), or empty
        int rc;
    };
    const std::string flag = tmp / "made.flg";
    const Case cases[] = {
        {"Nothing", action(SchedActionNothing), "Пустое действие"_cp, "", 0},
        {"Log", action(SchedActionLog, "%s%n text"), "%s%n text", "", 0},
        {"Log without text", action(SchedActionLog), "<Not specified>", "", 0},
        {"Create", action(SchedActionCreate, flag), "Создан флаг "_cp, "made.flg", 0},
        {"Poll", withAddress(SchedActionPoll, Crash), "Генеpиpую звонок на 2:5020/3"_cp,
         "out/139c0003.clo", 0},
        {"Get", withAddress(SchedActionGet, Normal, "FILES"), "Генеpиpую запpос FILES"_cp,
         "out/139c0003.req", 0},
        {"Send", withAddress(SchedActionSend, Normal, "/tmp/x"), "Генеpиpую пеpедачу /tmp/x"_cp,
         "out/139c0003.flo", 0},
        {"Drop", withAddress(SchedActionDrop, Crash), "Удаляю звонок на 2:5020/3"_cp, "", 0},
        {"HangUp", action(SchedActionHangUp), "Положим тpубку"_cp, "", 0},
        {"ReScan", action(SchedActionReScan), "Запущен pескан"_cp, "", 0},
        {"Split", action(SchedActionSplit), "Запущен цикл сплиттеpа"_cp, "", 0},
        {"Reset", action(SchedActionReset), "Запущен сбpос счетчиков"_cp, "", 0},
        {"Exit", action(SchedActionExit, {}, 12), nullptr, "", 12},
        {"unknown", action(static_cast<SchedAction>(42)), "doEventKey() unknown action 42", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(keys.doEventKey(-1, false, c.record), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.utf8());
        }
        if (!c.file.empty()) {
            EXPECT_TRUE(mftest::exists(tmp / c.file));
        }
    }
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0003.clo")); // dropped again
    EXPECT_EQ(flow.queue().size(), 1u); // the rescans after the outbound actions
    flow.housekeeping().waitTryReset(2000);
}

TEST(MainLoop, AnEntryOutOfTriesIsLoggedUndialable) {
    Rig rig;
    rig.settings->systems[0].MaxTry = 1;
    writeFile(rig.tmp / outFile(1, "cut"), "crash packet");
    rig.session.callResult = SessionOutcome::NoConnection;
    rig.session.onCall = [&](QueueEntry& e) {
        rig.flow->queue().recordAttempt(e, "NO CARRIER", false);
    };
    rig.clock.onIdle = [&](std::uint64_t t) {
        if (rig.view.keys.empty() && rig.logged("Адpес 2:5020/1 ненабиpаем"_cp))
            rig.view.keys[t] = keyCode("alt-x");
    };
    EXPECT_EQ(rig.run(), 0);
    // Failures above MaxTry: called twice, then left alone.
    EXPECT_EQ(rig.session.calls.size(), 2u);
}

TEST(MainLoop, OnlyASessionThatRanRescansAfterIt) {
    // The call takes the mail: a rescan after it empties the queue and EmptyExit ends the loop;
    // without one the loop goes on until Alt-X.
    struct Case {
        SessionOutcome outcome;
        bool scanAfter;
        int exit;
    };
    const Case cases[] = {
        {SessionOutcome::Ran, true, 5},
        {SessionOutcome::Ran, false, 0},
        {SessionOutcome::NoConnection, true, 0},
        {SessionOutcome::NotNow, true, 0},
        {SessionOutcome::ConnectionLost, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        Rig rig;
        rig.options.EmptyExit = 5;
        rig.options.ReScan = 100000; // no timed rescan
        rig.options.ScanBefore = false;
        rig.options.ScanAfter = c.scanAfter;
        writeFile(rig.tmp / outFile(1, "out"), "packet");
        rig.session.callResult = c.outcome;
        rig.session.onCall = [&](QueueEntry&) {
            std::remove((rig.tmp / outFile(1, "out")).c_str());
        };
        rig.clock.onIdle = [&](std::uint64_t t) {
            if (t > 600000 && rig.view.keys.empty()) rig.view.keys[t] = keyCode("alt-x");
        };
        EXPECT_EQ(rig.run(), c.exit);
        EXPECT_FALSE(rig.session.calls.empty());
    }
}

TEST(MainLoop, MailersStartedInTheSameMomentDrawDifferentPauses) {
    // Two mailers that call each other and draw the same pauses dial at the same time, find
    // each other busy, and do so again after every pause.
    const std::uint64_t ms = 123456789;
    const std::int64_t now = 1766400000;
    std::mt19937 first(pauseSeed(ms, now, 4100)), second(pauseSeed(ms, now, 4101));
    std::uniform_int_distribution<unsigned> circle(1, 2);
    int same = 0;
    for (int i = 0; i < 32; ++i)
        same += circle(first) == circle(second);
    EXPECT_LT(same, 28);
}

TEST(MainLoop, AStopRequestEndsTheLoopInThePauseOrAfterTheSession) {
    struct Case {
        const char* name;
        bool duringCall; // else during the first pause
    };
    const Case cases[] = {{"in the pause", false}, {"during a call", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        bool stop = false;
        rig.options.stop = [&] { return stop; };
        rig.options.stopExit = 2;
        rig.options.CircleMin = rig.options.CircleMax = 30;
        std::uint64_t stoppedAt = 0;
        if (c.duringCall) {
            writeFile(rig.tmp / outFile(1, "cut"), "packet");
            rig.session.onCall = [&](QueueEntry&) { stop = true; }; // the mail stays
        } else {
            rig.clock.onIdle = [&](std::uint64_t t) {
                if (t >= 3000 && !stop) {
                    stop = true;
                    stoppedAt = t;
                }
            };
        }
        EXPECT_EQ(rig.run(), 2);
        EXPECT_EQ(rig.session.calls.size(), c.duringCall ? 1u : 0u);
        EXPECT_EQ(rig.line.checks, 0); // no modem check after the broken-off session
        if (!c.duringCall) {
            EXPECT_LE(rig.clock.t, stoppedAt + 50); // not the rest of the pause
        }
    }
}
