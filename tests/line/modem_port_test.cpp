// The port half of the line over an in-memory line.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/mtask.h"
#include "line/modem.h"
#include "platform/clock.h"
#include "tests/support/memory_line.h"
#include "tests/support/recording_log.h"

using kolok::Modem;
using kolok::ModemSettings;
using kolok::MTask;
using kolok::PutResult;
using kolok::SendResult;
using kolok::StageResult;
using kolok::test::MemoryLine;
using kolok::test::RecordingLog;

namespace {

long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

struct Pair {
    MemoryLine line;
    RecordingLog log;
    kolok::SkippingClock clock; // the modems' pauses pass at once
    MTask task{true, clock};
    Modem a;
    Modem b;
    explicit Pair(const ModemSettings& s = {})
        : a(line.a(), s, task, log), b(line.b(), s, task, log) {}
};

} // namespace

TEST(ModemPort, BuiltInAFewLinesAndPassesBytes) {
    MemoryLine line;
    RecordingLog log;
    MTask task(true);
    Modem a(line.a(), ModemSettings{}, task, log);
    Modem b(line.b(), ModemSettings{}, task, log);
    ASSERT_EQ(a.openResult(), 0);
    EXPECT_EQ(a.actSpeed(), 9600u);
    EXPECT_EQ(line.bitRateOf(MemoryLine::kAtoB), 9600u);

    EXPECT_EQ(a.putByte(true, 'x'), PutResult::Sent);
    EXPECT_TRUE(b.hasByte());
    EXPECT_TRUE(b.hasByte()); // never consumes
    EXPECT_EQ(b.getByte(), 'x');

    const std::uint8_t block[] = "block";
    EXPECT_EQ(b.sendBlock(1000, 5, block), SendResult::Sent);
    for (char c : std::string("block"))
        EXPECT_EQ(a.getByte(), c);
    for (char c : std::string("staged"))
        EXPECT_EQ(a.putBuffered(static_cast<std::uint8_t>(c)), StageResult::Stored);
    EXPECT_EQ(a.stagingCount(), 6u);
    EXPECT_EQ(a.flushBuffered(), PutResult::Sent);
    EXPECT_EQ(a.stagingCount(), 0u);
    for (char c : std::string("staged"))
        EXPECT_EQ(b.getByte(), c);
}

TEST(ModemPort, ConnectByDcd) {
    Pair p;
    p.a.connectByDcd();
    EXPECT_EQ(p.a.connectText().value_or(""), "Connect by high DCD");
    EXPECT_EQ(p.a.connectSpeed(), 9600u);
    EXPECT_FALSE(p.a.correction());
}

TEST(ModemPort, SilentGetByteReturnsAfterOneReadAndTheIdlePause) {
    Pair p;
    const std::uint64_t t0 = p.clock.ms();
    EXPECT_EQ(p.b.getByte(), -1);
    const std::uint64_t ms = p.clock.ms() - t0;
    EXPECT_EQ(p.clock.skipped(), MTask::kYieldMs); // one pause
    EXPECT_GE(ms, 150u);                           // about 0.11 s read + 50 ms pause
    EXPECT_LT(ms, 1000u);
    auto s = p.b.readStats();
    EXPECT_EQ(s.empty, 1u);
    EXPECT_EQ(s.reads, 0u);
}

TEST(ModemPort, ReceivePathReadsWholeBuffers) {
    Pair p;
    std::vector<std::uint8_t> data(3 * Modem::kReceiveSize + 100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    std::size_t sent = 0;
    while (sent < data.size())
        sent += static_cast<std::size_t>(p.a.writeBlock(data.data() + sent, data.size() - sent));
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(p.b.getByte(), data[i]) << i;
    auto s = p.b.readStats();
    EXPECT_EQ(s.total, data.size());
    EXPECT_EQ(s.reads, 4u); // one device read per 9216 bytes
    EXPECT_EQ(s.max, Modem::kReceiveSize);
    EXPECT_EQ(s.min, 100u);
}

TEST(ModemPort, PutByteWithoutCarrierGivesUpAfterTheGraceTime) {
    ModemSettings s;
    s.Monitor = 300;
    Pair p(s);
    p.line.setCarrier(false);
    p.line.b().setRts(false); // the remote holds us: writes are not taken
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.a.putByte(true, 'x'), PutResult::Failed);
    EXPECT_LT(msSince(t0), 2000); // the grace time, not the 60 s write time-out
    EXPECT_FALSE(p.a.waitCarrier());
    // A carrier that rises within the grace time, raised by another thread in real time.
    const MTask realTime(true);
    Modem a(p.line.a(), s, realTime, p.log);
    std::thread raise([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.line.setCarrier(true);
    });
    EXPECT_TRUE(a.waitCarrier());
    raise.join();
}

TEST(ModemPort, SendBlockEndsOnCarrierLossOrTimeOut) {
    ModemSettings s;
    s.Monitor = 100;
    {
        Pair p(s);
        kolok::test::LineFaults f;
        f.dropCarrierAfter = 10;
        p.line.setFaults(MemoryLine::kAtoB, f);
        std::vector<std::uint8_t> data(100, 'z');
        EXPECT_EQ(p.a.sendBlock(5000, 1, data.data()), SendResult::Sent);
        EXPECT_EQ(p.a.sendBlock(5000, 9, data.data()), SendResult::Sent);
        EXPECT_EQ(p.a.sendBlock(5000, data.size(), data.data()),
                  SendResult::Sent); // taken; the carrier drops after
        EXPECT_EQ(p.a.sendBlock(5000, data.size(), data.data()), SendResult::CarrierLost);
    }
    {
        Pair p(s);
        p.line.b().setRts(false); // hardware flow: nothing is taken
        std::uint8_t x = 'x';
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.a.sendBlock(300, 1, &x), SendResult::TimedOut);
        EXPECT_LT(msSince(t0), 2000);
    }
}

TEST(ModemPort, FailedFlushWithCarrierHangsUp) {
    ModemSettings s;
    s.Fail = 300;
    Pair p(s);
    p.line.b().setRts(false); // nothing will be taken
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(p.a.putBuffered('q'), StageResult::Stored);
    EXPECT_EQ(p.a.flushBuffered(), PutResult::Failed);
    EXPECT_EQ(p.a.stagingCount(), 0u);
    EXPECT_FALSE(p.line.carrierUp());                     // the hang-up string lowered DTR
    EXPECT_TRUE(p.line.signalsOf(MemoryLine::kAtoB).dtr); // and raised it again
}

TEST(ModemPort, FailedFlushWithoutCarrierOnlyEmptiesTheBuffer) {
    ModemSettings s;
    s.Fail = 300;
    Pair p(s);
    p.line.setCarrier(false);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(p.a.putBuffered('q'), StageResult::Stored);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.a.flushBuffered(), PutResult::Failed);
    EXPECT_LT(msSince(t0), 1000); // no hang-up string sent
    EXPECT_EQ(p.a.stagingCount(), 0u);
}

TEST(ModemPort, FullStagingBufferIsFlushedFirst) {
    Pair p;
    for (std::size_t i = 0; i < Modem::kStagingSize + 1; ++i)
        ASSERT_EQ(p.a.putBuffered('s'), StageResult::Stored);
    EXPECT_EQ(p.a.stagingCount(), 1u);
    EXPECT_EQ(p.line.b().inputCount(), static_cast<long>(Modem::kStagingSize));
}

TEST(ModemPort, SignalsAndBreak) {
    ModemSettings s;
    s.Break = true;
    Pair p;                     // the settings below only for a second Modem on end a
    const MTask realTime(true); // the break lasts its second while the test looks
    Modem withBreak(p.line.a(), s, realTime, p.log); // its set-up sends one break
    p.a.setRts(false);
    EXPECT_FALSE(p.line.signalsOf(MemoryLine::kAtoB).rts);
    p.a.setRts(true);
    EXPECT_TRUE(p.line.signalsOf(MemoryLine::kAtoB).rts);
    std::thread watch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(p.line.breakOn(MemoryLine::kAtoB));
    });
    withBreak.resetLine(); // carrier present, Break on: a break of one second
    watch.join();
    EXPECT_FALSE(p.line.breakOn(MemoryLine::kAtoB));
}

TEST(ModemPort, SpeedCodesAndDump) {
    struct Case {
        std::int32_t code;
        std::uint32_t rate;
        const char* dumped;
    };
    const Case cases[] = {{0, 2400, "  Speed    4 [2400]\n"},
                          {10, 76800, "  Speed    10 [76800]\n"},
                          {13, 345600, "  Speed    13 [345600]\n"},
                          {14, 2400, "  Speed    14 [*who known*]\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        MemoryLine line;
        RecordingLog log;
        MTask task(true);
        ModemSettings s;
        s.Speed = c.code;
        Modem m(line.a(), s, task, log);
        EXPECT_EQ(line.bitRateOf(MemoryLine::kAtoB), c.rate);
        std::ostringstream out;
        m.printOn(out);
        EXPECT_EQ(out.str().substr(0, out.str().find('\n') + 1), c.dumped);
    }
    MemoryLine line;
    RecordingLog log;
    MTask task(true);
    Modem m(line.a(), ModemSettings{}, task, log);
    std::ostringstream out;
    m.printOn(out);
    EXPECT_EQ(out.str(), "  Speed    6 [9600]\n"
                         "  Port     memory:a\n"
                         "  State    0\n"
                         "  HardFlow On\n"
                         "  Break    Off\n"
                         "  Fail     60000\n"
                         "  Monitor  0\n"
                         "  Block    On\n"
                         "  Init     `ATZ0|~~~'\n"
                         "  OffHook  `v~~^~+++~~~ATH0|'\n"
                         "  Answer   `ATA|'\n"
                         "  DialPref `ATDP'\n"
                         "  DialSuf  `|'\n"
                         "  DialAft  `~'\n"
                         "  Carrier  30\n"
                         "  Pause    0\n"
                         "  ActSpeed 9600\n"
                         "  ActSuff  <NULL>\n");
}
