// The modem dialogue against a scripted modem on a pseudo-terminal, through the serial device.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/mtask.h"
#include "line/modem.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/line/fake_modem.h"
#include "tests/support/recording_log.h"

using kolok::CommandResult;
using kolok::ConnectResult;
using kolok::Modem;
using kolok::ModemReply;
using kolok::ModemSettings;
using kolok::MTask;
using kolok::operator""_cp;
using kolok::test::FakeModem;
using kolok::test::PtySerial;
using kolok::test::RecordingLog;
using R = kolok::ConnectResult;

namespace {

// Replies: OK to everything, `onCall` to ATD.../ATA (raising the carrier with a CONNECT),
// NO CARRIER to an empty line (a CR that interrupts the dialling).
FakeModem::Script modemScript(std::string onCall) {
    return [onCall](FakeModem& m, const std::string& line) -> std::string {
        if (line.rfind("ATD", 0) == 0 || line == "ATA") {
            if (onCall.find("CONNECT") != std::string::npos ||
                onCall.find("connect") != std::string::npos)
                m.dcd = true;
            return onCall;
        }
        if (line.empty()) return "\r\nNO CARRIER\r\n";
        if (line == "ATH") m.dcd = false;
        return "\r\nOK\r\n";
    };
}

ModemSettings scriptSettings() {
    ModemSettings s;
    s.Init = "ATZ|";
    s.OffHook = "ATH|";
    s.DialPref = "ATDT";
    s.DialAft = "ATH|";
    s.Carrier = 2;
    s.Monitor = 300;
    s.Connect = {"CONNECT FAX"};
    return s;
}

struct Rig {
    FakeModem fake;
    PtySerial device{fake};
    RecordingLog log;
    // The fake answers in real time; the dialogue's pauses pass at once.
    kolok::SkippingClock clock;
    MTask task{true, clock};
    Modem modem;
    Rig(FakeModem::Script script, const ModemSettings& s)
        : fake(std::move(script)), modem(device, s, task, log) {
        modem.setToday(6, 15); // no calendar jokes
    }
};

// The fake's command lines once it has read `count` of them (the line may return before the
// fake has read its last bytes when stale input stood in for their echo), or after 2 s.
std::vector<std::string> linesOnce(FakeModem& fake, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fake.lines().size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fake.lines();
}

// Runs the cases of a table side by side, one rig each: the slow ones wait out time-outs.
template <class Case, class Body> void inParallel(const std::vector<Case>& cases, Body body) {
    std::vector<std::thread> threads;
    for (const Case& c : cases)
        threads.emplace_back([&c, &body] { body(c); });
    for (auto& t : threads)
        t.join();
}

} // namespace

TEST(ModemDialog, CommandStringSendsCharactersAndSwallowsTheirEcho) {
    Rig rig(modemScript(""), scriptSettings());
    ASSERT_EQ(rig.modem.openResult(), 0) << rig.fake.slavePath();
    EXPECT_TRUE(rig.fake.dtr);
    const std::uint64_t t0 = rig.clock.ms();
    EXPECT_EQ(rig.modem.sendCommand(true, "ATZ|~~~"), CommandResult::Sent);
    EXPECT_GE(rig.clock.ms() - t0, 1500u);
    EXPECT_EQ(rig.fake.received(), "ATZ\r"); // four bytes sent
    // Five echo bytes (A T Z CR LF) swallowed: the modem's answer is what comes next.
    EXPECT_EQ(rig.modem.readResponse(2000), "|OK|");
    // DTR low and high again; the pseudo-characters are not sent.
    EXPECT_EQ(rig.modem.sendCommand(false, "v`^"), CommandResult::Sent);
    EXPECT_EQ(rig.fake.dtrDrops, 1);
    EXPECT_TRUE(rig.fake.dtr);
    EXPECT_EQ(rig.fake.received(), "ATZ\r");
}

TEST(ModemDialog, ACarriageReturnWrittenAsItselfHasItsEchoSwallowedToo) {
    // "^r" in the configuration puts the CR byte itself into the command.
    Rig rig(modemScript(""), scriptSettings());
    ASSERT_EQ(rig.modem.openResult(), 0) << rig.fake.slavePath();
    EXPECT_EQ(rig.modem.sendCommand(true, "ATZ\r"), CommandResult::Sent);
    EXPECT_EQ(rig.fake.received(), "ATZ\r");
    EXPECT_EQ(rig.modem.readResponse(2000), "|OK|");
    // Nothing of the echo is left to be taken for the start of the next response (the main
    // loop would wait five seconds for the rest of it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(rig.modem.hasByte());
}

TEST(ModemDialog, WaitConnectResults) {
    struct Case {
        const char* name;
        bool answering;
        std::string reply;
        ConnectResult result;
        std::uint32_t speed;
        bool correction;
        std::string logLine;
        bool afterDial;
    };
    // A table first: clang 14 crashes on _cp literals in a vector's braced list.
    const Case table[] = {
        {"connect alone", false, "\r\nCONNECT\r\n", R::Connected, 300, false,
         "Соединение установлено, CONNECT"_cp, false},
        {"connect fast", false, "\r\nCONNECT FAST\r\n", R::Connected, 19200, true,
         "Соединение с коррекцией, CONNECT FAST"_cp, false},
        {"correction", false, "\r\nCONNECT 2400/REL\r\n", R::Connected, 2400, true,
         "Соединение с коррекцией, CONNECT 2400/REL"_cp, false},
        {"lower case", false, "\r\nconnect 9600\r\n", R::Connected, 9600, false,
         "Соединение установлено, connect 9600"_cp, false},
        {"busy", false, "\r\nBUSY\r\n", R::NoConnect, 9600, false, "Нет соединения, BUSY"_cp, true},
        {"ring while answering", true, "\r\nRING\r\n\r\nCONNECT 14400/ARQ\r\n", R::Connected, 14400,
         false, "Соединение установлено, CONNECT 14400/ARQ"_cp, false},
        {"ring while dialling", false, "\r\nRING\r\n", R::Ring, 9600, false, "Входной звонок"_cp,
         true},
        {"no dialtone", false, "\r\nNO DIALTONE\r\n", R::Ring, 9600, false, "Входной звонок"_cp,
         true},
        {"dialing shown", false, "\r\nDIALING\r\n\r\nCONNECT 1200\r\n", R::Connected, 1200, false,
         "!Ответ от модема `DIALING'"_cp, false},
        {"line ends only", false, "\r\n\r\n\r\nCONNECT 4800\r\n", R::Connected, 4800, false,
         "Соединение установлено, CONNECT 4800"_cp, false},
        {"special entry", false, "\r\nCONNECT FAX\r\n", R::Special, 9600, false,
         "Особое соединение, CONNECT FAX"_cp, false},
        {"no response", false, "", R::TimedOut, 9600, false, "Таймаут соединения, <Ничего>"_cp,
         false},
    };
    const std::vector<Case> cases(std::begin(table), std::end(table));
    inParallel(cases, [](const Case& c) {
        SCOPED_TRACE(c.name);
        Rig rig(modemScript(c.reply), scriptSettings());
        const std::uint64_t t0 = rig.clock.ms();
        ConnectResult r =
            c.answering ? rig.modem.answer() : rig.modem.dial(false, 0, "", "", "123");
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(rig.modem.connectSpeed(), c.speed);
        EXPECT_EQ(rig.modem.correction(), c.correction);
        EXPECT_TRUE(rig.log.hasLine(c.logLine));
        auto lines = rig.fake.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.answering ? "ATA" : "ATDT123");
        if (c.afterDial) {
            EXPECT_EQ(lines.back(), "ATH");
        }
        if (c.result == R::TimedOut) {
            // Carrier 2 s, then CR ~ CR and AT to bring the modem back.
            EXPECT_GE(rig.clock.ms() - t0, 2000u);
            lines = linesOnce(rig.fake, 4);
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
                      (std::vector<std::string>{"", "", "AT"}));
        }
        if (c.result == R::Connected) {
            ASSERT_TRUE(rig.modem.connectText().has_value());
            EXPECT_NE(c.reply.find("\r\n" + *rig.modem.connectText() + "\r\n"), std::string::npos);
        }
    });
}

// The operator's keys while a call is waited for: the abort check is asked in mode 1 only when
// dialling by hand; its 27 aborts, its 32 (Space, reported only in mode 1) takes the line.
TEST(ModemDialog, AbortCheckWhileWaiting) {
    struct KeyView : kolok::ModemView {
        std::vector<int> modes;
        int key = 0;
        int checkAbortKey(int mode) override {
            modes.push_back(mode);
            return modes.size() == 3 ? key : 0;
        }
    };
    struct Case {
        const char* name;
        bool manual;
        int key;
        ConnectResult result;
        int mode;
    };
    const Case cases[] = {
        {"Esc confirmed", false, 27, R::Aborted, 0},
        {"Esc confirmed by hand", true, 27, R::Aborted, 1},
        {"Space by hand", true, 32, R::Forced, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(modemScript(""), scriptSettings());
        KeyView view;
        view.key = c.key;
        rig.modem.attach(rig.task, rig.log, view);
        EXPECT_EQ(rig.modem.dial(c.manual, 0, "", "", "123"), c.result);
        ASSERT_GE(view.modes.size(), 3u);
        for (int m : view.modes)
            EXPECT_EQ(m, c.mode);
    }
}

// A special response runs the action of its Connect pair.
TEST(ModemDialog, SpecialConnectPairCarriesItsAction) {
    Rig rig(modemScript("\r\nCONNECT FAX\r\n"), scriptSettings());
    int ran = 0;
    std::vector<kolok::Pair> pairs;
    pairs.emplace_back("CONNECT VOICE", kolok::ScheduleCall{[&] { return ran += 10, 0; }, nullptr});
    pairs.emplace_back("CONNECT FAX", kolok::ScheduleCall{[&] { return ++ran, 5; }, nullptr});
    rig.modem.setConnectPairs(std::move(pairs));
    EXPECT_EQ(rig.modem.dial(false, 0, "", "", "123"), R::Special);
    EXPECT_EQ(rig.modem.specialConnect(), 1);
    ASSERT_NE(rig.modem.specialConnectPair(), nullptr);
    EXPECT_EQ(rig.modem.specialConnectPair()->process().number, 5);
    EXPECT_EQ(ran, 1);
}

TEST(ModemDialog, ConnectWithoutCarrierAndSlowConnects) {
    struct Case {
        const char* name;
        bool answering;
        std::uint32_t minIn, minOut;
        bool raiseCarrier;
        ConnectResult result;
        std::string logLine;
    };
    const Case table[] = {
        {"no DCD after CONNECT", false, 0, 0, false, R::NoConnect, "Странно, нет сигнала DCD!"_cp},
        {"below MinInBound", true, 9600, 0, true, R::NoConnect,
         "Hизкая скоpость соединения, положим тpубку"_cp},
        {"below MinOutBound", false, 0, 9600, true, R::NoConnect,
         "Hизкая скоpость соединения, положим тpубку"_cp},
        {"at MinOutBound", false, 0, 2400, true, R::Connected,
         "Соединение установлено, CONNECT 2400"_cp},
    };
    const std::vector<Case> cases(std::begin(table), std::end(table));
    inParallel(cases, [](const Case& c) {
        SCOPED_TRACE(c.name);
        ModemSettings s = scriptSettings();
        s.MinInBound = c.minIn;
        s.MinOutBound = c.minOut;
        s.Carrier = 1;
        bool raise = c.raiseCarrier;
        Rig rig(
            [raise](FakeModem& m, const std::string& line) -> std::string {
                if (line.rfind("ATD", 0) == 0 || line == "ATA") {
                    m.dcd = raise;
                    return "\r\nCONNECT 2400\r\n";
                }
                if (line == "ATH") m.dcd = false;
                return "\r\nOK\r\n";
            },
            s);
        ConnectResult r = c.answering ? rig.modem.answer() : rig.modem.dial(false, 0, "", "", "5");
        EXPECT_EQ(r, c.result);
        EXPECT_TRUE(rig.log.hasLine(c.logLine));
        if (c.result == R::NoConnect && c.raiseCarrier) {
            auto lines = rig.fake.lines();
            EXPECT_EQ(lines.back(), "ATH"); // hung up
            EXPECT_FALSE(rig.fake.dcd);
        }
    });
}

TEST(ModemDialog, InitialisationTriesThreeTimes) {
    Rig good(modemScript(""), scriptSettings());
    EXPECT_EQ(good.modem.checkModem(), ModemReply::Ok);
    EXPECT_EQ(good.fake.lines(), std::vector<std::string>{"ATZ"});

    Rig bad([](FakeModem&, const std::string&) { return std::string("\r\nERROR\r\n"); },
            scriptSettings());
    EXPECT_EQ(bad.modem.checkModem(), ModemReply::Failed);
    EXPECT_EQ(bad.fake.lines(),
              (std::vector<std::string>{"ATZ", "ATH", "ATZ", "ATH", "ATZ", "ATH"}));
}

TEST(ModemDialog, BadModemAnswersEndInTimeOuts) {
    struct Case {
        const char* name;
        bool echo;
        std::string reply; // to the Init command
        ModemReply init;
    };
    const ModemReply ok = ModemReply::Ok, failed = ModemReply::Failed;
    const std::vector<Case> cases = {
        {"no echo", false, "", failed},
        {"never answers", true, "", failed},
        {"garbage without CR", true, std::string("\x01\x02garb\xff\xfe", 8), failed},
        {"endless line", true, std::string(200000, 'x'), failed},
        {"NUL after OK", true, std::string("\r\nOK\0junk\r\n", 11), ok},
        {"NUL first", true, std::string("\r\n\0OK\r\n", 7), failed},
    };
    inParallel(cases, [](const Case& c) {
        SCOPED_TRACE(c.name);
        std::string reply = c.reply;
        Rig rig([reply](FakeModem&, const std::string&) { return reply; }, scriptSettings());
        rig.fake.echo = c.echo;
        const std::uint64_t t0 = rig.clock.ms();
        EXPECT_EQ(rig.modem.initModem(), c.init);
        EXPECT_LT(rig.clock.ms() - t0, 16000u);
    });
}

TEST(ModemDialog, FirstOfAprilConnectSuffix) {
    Rig rig(modemScript("\r\nCONNECT 14400/ARQ\r\n"), scriptSettings());
    rig.modem.setToday(4, 1);
    rig.modem.setRandom([](unsigned) { return 0u; }); // every extension taken, letters "A"
    EXPECT_EQ(rig.modem.dial(false, 0, "", "", "1"), ConnectResult::Connected);
    EXPECT_EQ(rig.modem.connectText().value_or(""), "CONNECT 14400/IRQ0/V11B/ARJ/V35/Kolok/AAA");
    EXPECT_EQ(rig.modem.connectSpeed(), 14400u);
    EXPECT_TRUE(
        rig.log.hasLine("Соединение установлено, CONNECT 14400/IRQ0/V11B/ARJ/V35/Kolok/AAA"_cp));
}
