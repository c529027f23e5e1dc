// What the line shows: traffic in the modem window, the lamps and the connect countdown.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "core/mtask.h"
#include "line/modem.h"
#include "line/vmodem.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/memory_line.h"
#include "tests/support/recording_log.h"

using kolok::Modem;
using kolok::ModemSettings;
using kolok::ModemView;
using kolok::MTask;
using kolok::PutResult;
using kolok::operator""_cp;
using kolok::test::MemoryLine;
using kolok::test::RecordingLog;

namespace {

struct RecordingView : ModemView {
    std::vector<std::tuple<std::string, MonitorColour, bool>> shown;
    std::vector<std::pair<std::string, LampColour>> lamps;
    std::vector<std::string> countdowns;
    std::vector<bool> framed;
    std::vector<std::string> actions;
    void monitorText(const std::string& t, MonitorColour c, bool clear) override {
        shown.emplace_back(t, c, clear);
    }
    void lamp(int, const char* name, LampColour c) override { lamps.emplace_back(name, c); }
    bool screenUp() const override { return true; }
    void action(const std::string& t) override { actions.push_back(t); }
    void countdownShow(const std::string&, const std::string& text, bool f, bool) override {
        countdowns.push_back(text);
        framed.push_back(f);
    }
};

} // namespace

TEST(ModemView, TrafficTextsAndColours) {
    MemoryLine line;
    RecordingLog log;
    MTask task(true);
    RecordingView view;
    ModemSettings s;
    s.Window = true;
    Modem a(line.a(), s, task, log, view);
    using C = ModemView::MonitorColour;
    struct Case {
        bool out;
        std::uint8_t ch;
        const char* text;
        C colour;
        bool clear;
    };
    const Case cases[] = {
        {false, 'A', "A", C::Received, false},   {true, 'A', "A", C::Sent, false},
        {false, '~', "~", C::Received, false},   {false, 0, "\\0", C::Control, true},
        {true, '\n', "\\n", C::Control, true},   {false, '\r', "\\r", C::Control, true},
        {false, 0x11, "^Q", C::Control, true},   {false, 0x13, "^S", C::Control, true},
        {false, 0x7F, "\\7F", C::Control, true}, {true, 0xC8, "\\C8", C::Control, true},
        {false, 0x01, "\\01", C::Control, true},
    };
    for (const Case& c : cases) {
        view.shown.clear();
        a.monitorChar(c.out, c.ch);
        ASSERT_EQ(view.shown.size(), 1u) << c.text;
        EXPECT_EQ(std::get<0>(view.shown[0]), c.text);
        EXPECT_EQ(std::get<1>(view.shown[0]), c.colour) << c.text;
        EXPECT_EQ(std::get<2>(view.shown[0]), c.clear) << c.text;
    }
    // Command pseudo-characters are shown as named actions; received bytes go through getByte.
    view.shown.clear();
    EXPECT_EQ(a.sendCommand(false, "`x"), kolok::CommandResult::Sent);
    ASSERT_EQ(view.shown.size(), 2u);
    EXPECT_EQ(view.shown[0], std::make_tuple(std::string("`"), C::Control, true));
    EXPECT_EQ(view.shown[1], std::make_tuple(std::string("x"), C::Sent, false));
    // Nothing is shown in terminal mode, during a transfer, or with Window off.
    view.shown.clear();
    a.setTerminalMode(true);
    a.monitorChar(false, 'x');
    a.setTerminalMode(false);
    a.setTransferActive(true);
    EXPECT_EQ(a.putByte(false, 'y'), PutResult::Sent);
    a.setTransferActive(false);
    Modem off(line.b(), ModemSettings{}, task, log, view);
    off.getByte();
    off.monitorChar(true, 'z');
    EXPECT_TRUE(view.shown.empty());
}

TEST(ModemView, LampsDrawnFirstAllThenChanges) {
    MemoryLine line;
    RecordingLog log;
    MTask task(true);
    RecordingView view;
    Modem a(line.a(), ModemSettings{}, task, log, view);
    a.lineStatus();
    ASSERT_EQ(view.lamps.size(), 7u);
    EXPECT_EQ(view.lamps[0].first, "DTR");
    EXPECT_EQ(view.lamps[6].first, "SQ");
    EXPECT_EQ(view.lamps[4], std::make_pair(std::string("CD"), ModemView::LampColour::On));
    EXPECT_EQ(view.lamps[3], std::make_pair(std::string("RI"), ModemView::LampColour::Off));
    view.lamps.clear();
    a.lineStatus();
    EXPECT_TRUE(view.lamps.empty());
    const std::uint8_t x = 'x';
    line.b().write(&x, 1); // a byte waits: RQ lights
    line.setRing(false, true);
    a.lineStatus();
    ASSERT_EQ(view.lamps.size(), 2u);
    EXPECT_EQ(view.lamps[0], std::make_pair(std::string("RI"), ModemView::LampColour::On));
    EXPECT_EQ(view.lamps[1], std::make_pair(std::string("RQ"), ModemView::LampColour::On));
    a.closePort();
    view.lamps.clear();
    a.lineStatus(); // nothing while the port is closed
    EXPECT_TRUE(view.lamps.empty());
}

TEST(ModemView, CountdownOnAnOrdinaryDay) {
    kolok::VirtualModem device("tcp:127.0.0.1:0");
    RecordingLog log;
    kolok::SkippingClock clock; // the modem's pauses pass at once
    MTask task(true, clock);
    RecordingView view;
    ModemSettings s;
    s.Carrier = 0; // taken as 30
    Modem m(device, s, task, log, view);
    EXPECT_EQ(m.settings().Carrier, 30);
    m.setToday(3, 3);
    for (int mode : {Modem::kDialling, Modem::kAnswering}) {
        view.countdowns.clear();
        view.framed.clear();
        m.purgeInput(); // what the re-synchronisation of the last wait left
        EXPECT_EQ(m.waitConnect(1, mode), kolok::ConnectResult::TimedOut);
        ASSERT_FALSE(view.countdowns.empty());
        EXPECT_EQ(view.countdowns[0],
                  mode == Modem::kAnswering ? "Ответ 1 сек."_cp : "Вызов 1 сек."_cp);
        for (bool f : view.framed)
            EXPECT_FALSE(f);
    }
    EXPECT_TRUE(log.hasLine("Таймаут соединения, <Ничего>"_cp));
    EXPECT_EQ(view.actions.back(), "");
}

TEST(ModemView, QueueStatsText) {
    Modem::ReadStats s;
    EXPECT_EQ(Modem::queueStatsText(s), "min=2147483647 ave=0 [0/0:0] max=0");
    s = {100, 9216, 4, 27748, 12};
    EXPECT_EQ(Modem::queueStatsText(s), "min=100 ave=6937 [27748/4:12] max=9216");
}

TEST(ModemView, CountdownWindowPlacement) {
    auto p = kolok::countdownPlacement(80, 25, 30, false, 0);
    EXPECT_EQ(p.column, 25);
    EXPECT_EQ(p.row, 10);
    EXPECT_EQ(p.width, 35);
    EXPECT_EQ(p.height, 5);
    p = kolok::countdownPlacement(60, 25, 30, false, 0); // moved left: ends at column 58
    EXPECT_EQ(p.column + p.width - 1, 58);
    p = kolok::countdownPlacement(20, 25, 30, false, 0); // wider than the screen
    EXPECT_EQ(p.column, 1);
    for (unsigned r : {0u, 1u, 12345u, 4294967295u}) {
        p = kolok::countdownPlacement(80, 25, 30, true, r);
        EXPECT_GE(p.column, 1);
        EXPECT_LE(p.column + p.width - 1, 80 - 4);
        EXPECT_GE(p.row, 1);
        EXPECT_LE(p.row + p.height - 1, 25 - 3);
    }
}

TEST(ModemView, CalendarTexts) {
    struct Case {
        int month, day;
        bool dialling;
        const char* text;
        bool framed;
        bool joke;
    };
    const Case cases[] = {
        {4, 1, true, "Осталось 1 сек. до очередной шутки ;-)", true, true},
        {4, 1, false, "Через 1 сек. перезагрузка компьютера ;-)", true, true},
        {5, 29, true, "Через 1 сек. позвоним Yorvel`у ;-)", true, false},
        {5, 29, false, "Через 1 сек. нам позвонит Yorvel ;-)", true, false},
        {12, 31, true, "До Нового Года осталось 1 сек. :-)", true, false},
        {1, 7, true, "Вызов 1 сек.", false, false},
    };
    // One modem per case, side by side: each wait lasts its second.
    std::vector<std::thread> threads;
    for (const Case& c : cases) {
        threads.emplace_back([&c] {
            SCOPED_TRACE(c.text);
            kolok::VirtualModem device("tcp:127.0.0.1:0");
            kolok::SkippingClock clock;
            MTask task(true, clock);
            RecordingView view;
            RecordingLog log;
            Modem m(device, ModemSettings{}, task, log, view);
            m.setRandom([](unsigned) { return 0u; }); // every chance taken
            m.setToday(c.month, c.day);
            EXPECT_EQ(m.waitConnect(1, c.dialling ? Modem::kDialling : Modem::kAnswering),
                      kolok::ConnectResult::TimedOut);
            ASSERT_FALSE(view.countdowns.empty());
            EXPECT_EQ(view.countdowns[0], kolok::cp866FromUtf8(c.text));
            EXPECT_EQ(view.framed[0], c.framed);
            EXPECT_EQ(log.hasLine("Ответ от модема `Day of Tarnovik detected'"_cp), c.joke);
        });
    }
    for (auto& t : threads)
        t.join();
}
