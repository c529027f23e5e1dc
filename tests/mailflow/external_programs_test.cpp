// The Exec, ExecClose and Run actions on a line with a scripted modem: the program gets the
// open port by "%Handle", or under ExecClose opens it itself by "%Port" while we have it
// closed; afterwards the modem is initialised again. Log lines of starts and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/mtask.h"
#include "line/modem.h"
#include "mailflow/external_programs.h"
#include "platform/cp866.h"
#include "tests/line/fake_modem.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using kolok::test::FakeModem;
using kolok::test::PtySerial;
using kolok::test::RecordingLog;
using kolok::test::TempDir;
using namespace std::chrono_literals;

namespace {

struct CountingHost : ProgramHost {
    void programBegins() override { ++begins; }
    void programEnds() override { ++ends; }
    int begins = 0, ends = 0;
};

// A shell loop waiting (up to 30 s) for a file to appear.
std::string waitForFile(const std::string& path) {
    return "for i in $(seq 3000); do [ -e '" + path + "' ] && break; sleep 0.01; done";
}

struct Rig {
    TempDir dir{"kolok-ext"};
    // A line the program writes beginning with "handle " is marked by the file "seen", which
    // the program may wait for: the port's re-initialisation purges what the line has not
    // taken yet.
    FakeModem fake{[this](FakeModem&, const std::string& line) {
        if (line.rfind("handle ", 0) == 0) dir.write("seen", line);
        return std::string("\r\nOK\r\n");
    }};
    PtySerial device{fake};
    RecordingLog log;
    MTask task{true};
    ModemSettings settings() {
        ModemSettings s;
        s.Init = "ATZ|";
        s.OffHook = "ATH|";
        return s;
    }
    Modem modem{device, settings(), task, log};
    CountingHost host;
    ExternalPrograms programs{log, &modem, nullptr, host,
                              ExternalOptions{dir / "run.out", [] { return std::nullopt; }}};
    FIDOAddress main{2, 5020, 1};

    SchedRecord record(SchedAction action, const std::string& command) {
        SchedRecord r;
        r.Action = action;
        r.Params = command;
        r.Name = "Event";
        return r;
    }
    // Waits (up to a generous bound) for the fake to have received the line.
    bool lineSeen(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            for (const std::string& l : fake.lines())
                if (l == text) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
};

TEST(ExternalActions, ExecGetsTheOpenPortByHandle) {
    Rig r;
    ASSERT_TRUE(r.modem.portOpen());
    const std::string fd = std::to_string(r.device.descriptor());
    ASSERT_EQ(
        r.programs.runAction(
            r.record(SchedActionExec, "printf 'by handle %s\\r' %Handle 1>& %Handle"), &r.main),
        0);
    EXPECT_TRUE(r.lineSeen("by handle " + fd)) << r.log.utf8Text();
    EXPECT_EQ(r.host.begins, 1);
    EXPECT_EQ(r.host.ends, 1);
    EXPECT_NE(r.log.utf8Text().find("Выполняю `/bin/sh -c printf 'by handle %s\\r' " + fd +
                                    " 1>& " + fd + "'"),
              std::string::npos)
        << r.log.utf8Text();
}

// The program ends only once the modem has read its line: the purge of the port opened again
// would discard what the modem has not read yet.
TEST(ExternalActions, ExecCloseReleasesThePortAndInitialisesAgain) {
    Rig r;
    const std::size_t before = r.fake.lines().size();
    // The program ends once the far end has its line (bounded, 30 s).
    const std::string command =
        "printf 'handle %s\\r' %Handle > %Port ; " + waitForFile(r.dir / "seen");
    ASSERT_EQ(r.programs.runAction(r.record(SchedActionExecClose, command), &r.main), 0);
    EXPECT_TRUE(r.lineSeen("handle -1")) << r.log.utf8Text();
    EXPECT_TRUE(r.modem.portOpen());
    // The modem was initialised again after the program.
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
        lines = r.fake.lines();
        if (lines.size() > before + 1 && lines.back() == "ATZ") break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_GT(lines.size(), before + 1);
    EXPECT_EQ(lines[before], "handle -1");
    EXPECT_EQ(lines.back(), "ATZ");
}

TEST(ExternalActions, ExecCloseWhosePortDoesNotReopenEndsWithOne) {
    FakeModem fake{[](FakeModem&, const std::string&) { return std::string("\r\nOK\r\n"); }};
    // A port that vanishes while the program runs: the second open fails.
    class Vanishing : public SerialDevice {
      public:
        explicit Vanishing(const std::string& p) : SerialDevice(p) {}
        int open() override { return opened_++ ? ENOENT : SerialDevice::open(); }

      private:
        int opened_ = 0;
    } vanishing(fake.slavePath());
    RecordingLog log;
    MTask task(true);
    ModemSettings settings;
    settings.Init = "ATZ|";
    Modem modem(vanishing, settings, task, log);
    ExternalPrograms programs(log, &modem, nullptr, noProgramHost());
    SchedRecord r;
    r.Action = SchedActionExecClose;
    r.Params = "true";
    EXPECT_EQ(programs.runAction(r, nullptr), 1);
    EXPECT_TRUE(log.contains("Hевозможно получить доступ к COM1 - 2"_cp)) << log.utf8Text();
}

TEST(ExternalActions, RunGoesOnAtOnce) {
    Rig r;
    // The program waits (bounded, 30 s) for a file made only once the action has returned:
    // had the action waited for it, the program would find no file and write nothing.
    const std::string go = r.dir / "go";
    const std::string command = waitForFile(go) + "; [ -e '" + go + "' ] && echo ran %Address";
    ASSERT_EQ(r.programs.runAction(r.record(SchedActionRun, command), &r.main), 0);
    r.dir.write("go", "");
    EXPECT_EQ(r.host.begins, 0);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (r.dir.read("run.out").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.dir.read("run.out"), "ran 2:5020/1\n");
}

TEST(ExternalActions, FailuresAreLogged) {
    RecordingLog log;
    CountingHost host;
    ExternalPrograms programs(log, nullptr, nullptr, host,
                              ExternalOptions{"", [] { return std::string("/no/such/shell"); }});
    programs.buildCommand("x", std::nullopt, 0, nullptr, RunMode::Wait);
    programs.buildCommand("x", std::nullopt, 0, nullptr, RunMode::Session);
    const std::vector<std::string> expected = {
        "Выполняю `/no/such/shell -c x'",
        "Пpоцесс выполнить невожможно - No such file or directory",
        "Выполняю `/no/such/shell -c x'",
        "Запустить Linux сессию невожможно - 2",
    };
    std::vector<std::string> lines = log.utf8();
    ASSERT_GE(lines.size(), expected.size());
    lines.resize(expected.size()); // the system's error text follows
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(host.begins, 1); // the screen and the threads are given back after a failure too
    EXPECT_EQ(host.ends, 1);
}

} // namespace
