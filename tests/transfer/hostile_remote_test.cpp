// Remotes that misbehave on purpose: a line that stops draining, sizes past 2^31, data past the
// announced size, a sender that dribbles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/transfer/zmodem_rig.h"

using namespace kolok;
using namespace kolok::test;

namespace {

// The sender's side of the line, passed through until `stallAfter` bytes have gone out; then the
// line stops draining: what is queued stays queued and, unless `acceptWhileStalled`, no more
// is taken. Time of the stalled line passes on the clock as the real port's waits would let it.
class StallingPort : public Port {
  public:
    StallingPort(Port& inner, ManualClock& clock) : in_(inner), clock_(clock) {}
    int getByte() override {
        int c = dead() ? kNoByte : in_.getByte();
        if (c < 0) clock_.advance(50);
        return c;
    }
    bool hasByte() override { return !dead() && in_.hasByte(); }
    long inputCount() override { return dead() ? 0 : in_.inputCount(); }
    void purgeInput() override { in_.purgeInput(); }
    std::size_t peekBuffered(const std::uint8_t*& data) override { return in_.peekBuffered(data); }
    void skipBuffered(std::size_t n) override { in_.skipBuffered(n); }
    long writeBlock(const std::uint8_t* d, std::size_t n) override {
        const Take t = take(n);
        return t == Take::Pass ? in_.writeBlock(d, n) : t == Take::Swallow ? long(n) : 0;
    }
    PutResult putByte(bool check, std::uint8_t c) override {
        const Take t = take(1);
        if (t == Take::Pass) return in_.putByte(check, c);
        if (t == Take::Swallow) return PutResult::Sent;
        clock_.advance(60000);
        return PutResult::Failed;
    }
    StageResult putBuffered(std::uint8_t c) override { return in_.putBuffered(c); }
    PutResult flushBuffered() override { return in_.flushBuffered(); }
    SendResult sendBlock(std::uint32_t t, std::size_t n, const std::uint8_t* d) override {
        const Take k = take(n);
        if (k == Take::Pass) return in_.sendBlock(t, n, d);
        if (k == Take::Swallow) return SendResult::Sent;
        clock_.advance(t);
        return SendResult::TimedOut;
    }
    bool outputEmpty() override { return outputCount() == 0; }
    long outputCount() override { return sent_ > stallAfter ? 4096 : in_.outputCount(); }
    void purgeOutput() override { in_.purgeOutput(); }
    bool carrier() override { return carrierUp && in_.carrier(); }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool on) override { in_.setDtr(on); }
    void setRts(bool on) override { in_.setRts(on); }
    void setBreak(bool on) override { in_.setBreak(on); }
    std::uint32_t actSpeed() const override { return in_.actSpeed(); }
    bool hardFlow() const override { return in_.hardFlow(); }

    std::uint64_t stallAfter = 0;
    bool acceptWhileStalled = false;
    std::atomic<bool> carrierUp{true};

  private:
    bool dead() { return !carrierUp; }
    enum class Take { Pass, Swallow, Refuse };
    Take take(std::size_t n) {
        if (sent_ <= stallAfter) {
            sent_ += n;
            return Take::Pass;
        }
        return acceptWhileStalled ? Take::Swallow : Take::Refuse;
    }
    Port& in_;
    ManualClock& clock_;
    std::uint64_t sent_ = 0;
};

// The receiving remote by hand: it takes the offer, asks for the data from 0 and reads no more.
void offerTakenThenSilence(Port& port) {
    RecordingLog log;
    ZmodemOptions opt;
    MTask task(true);
    ZFraming z(port, log, opt, task);
    z.Z_ComputeTimeout();
    std::vector<std::uint8_t> buf(kBufferSize);
    auto header = [&](int want) {
        for (int i = 0; i < 20; ++i)
            if (z.Z_GetHeader(z.rxHdr) == want) return true;
        return false;
    };
    if (!header(ZRQINIT)) return;
    z.Z_SetHeaderLong(0);
    z.txHdr[ZF0] = CANFDX | CANOVIO | CANFC32;
    z.Z_SendHexHeader(ZRINIT, z.txHdr);
    if (!header(ZFILE)) return;
    static_cast<void>(z.RZ_ReadData(buf.data(), 1024));
    z.Z_SetHeaderLong(0);
    z.Z_SendHexHeader(ZRPOS, z.txHdr);
}

} // namespace

// A remote that stops reading while the connection stays up: whether the line still takes
// bytes into its queue (a tty with CTS low) or takes none (a full socket), no progress for a
// limited time ends the send as a lost carrier does, instead of waiting for ever.
TEST(HostileRemote, StalledLineEndsTheSend) {
    const struct {
        const char* name;
        bool acceptWhileStalled;
    } cases[] = {{"nothing taken", false}, {"taken, never drained", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zmstall");
        const std::string src = dir.write("out/big.bin", randomBytes(300000, 5));
        LinePair line;
        ManualClock clock;
        StallingPort port(line.a, clock);
        port.stallAfter = 20000;
        port.acceptWhileStalled = c.acceptWhileStalled;
        RecordingLog log;
        ZmodemOptions opt;
        MTask task(true, clock);
        TransferStats stats;
        ZFraming z(port, log, opt, task);
        TransferProgress progress(log, headlessTransferView(), stats, false);
        ZSender sender(z, progress, stats);
        std::thread remote([&] { offerTakenThenSilence(line.b); });
        auto sent =
            std::async(std::launch::async, [&] { return sender.Send_Zmodem(src, "", 0, kZedZap); });
        // A sender that waits for ever is released by dropping the carrier, and fails here.
        const bool byItself = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        port.carrierUp = false;
        line.line.setCarrier(false);
        EXPECT_EQ(sent.get(), -1);
        remote.join();
        EXPECT_TRUE(byItself) << "the sender waited on the stalled line";
        EXPECT_TRUE(log.contains("Линия не принимает данные 60 сек"_cp)) << log.utf8Text();
    }
}

namespace {

// The sending remote by hand: ZRQINIT, then one ZFILE with the information given; returns the
// type of the receiver's answer to it.
int offerFile(Port& port, const std::string& info) {
    RecordingLog log;
    ZmodemOptions opt;
    MTask task(true);
    ZFraming z(port, log, opt, task);
    z.Z_ComputeTimeout();
    z.Z_SetHeaderLong(0);
    z.Z_SendHexHeader(ZRQINIT, z.txHdr);
    int c = ZTIMEOUT;
    for (int i = 0; i < 20 && c != ZRINIT; ++i)
        c = z.Z_GetHeader(z.rxHdr);
    if (c != ZRINIT) return c;
    z.txCrc32Wish = true;
    std::memset(z.txHdr, 0, 4);
    z.Z_SendBinaryHeader(ZFILE, z.txHdr);
    z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(info.data()), static_cast<int>(info.size()),
                  ZCRCW);
    for (int i = 0; i < 20; ++i) {
        c = z.Z_GetHeader(z.rxHdr);
        if (c == ZRPOS || c == ZFERR || c == ZSKIP || c == RCDO) return c;
    }
    return c;
}

} // namespace

// Announced sizes are 64-bit: none wraps past the free-space check.
TEST(HostileRemote, HugeAnnouncedSizesAreRefusedForSpace) {
    const long long kFree = 10LL << 30;
    const struct {
        const char* size;
        int answer;
        const char* logged; // the refusal's need, or the size in the start line
    } cases[] = {
        {"2147483648", ZRPOS, ", 2147483648b, "},            // 2^31 fits in 10 GiB
        {"4294967396", ZRPOS, ", 4294967396b, "},            // 2^32 + 100 too
        {"1099511627776", ZFERR, "требуется 1099511627776"}, // 2^40
        {"85899345920", ZFERR, "требуется 85899345920"},     // 80 GiB
        {"99999999999999999999999", ZFERR, "требуется 9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir("zmhuge");
        LinePair line;
        ReceiveEnd r(line.a, ZmodemOptions{});
        r.receiver.setFreeSpaceQuery([&](const std::string&) { return kFree; });
        int received = 0;
        const std::string inbound = (dir.path() / "in").string();
        std::thread rx([&] { received = r.receiver.Get_Zmodem(inbound, nullptr, kZedZap, false); });
        const std::string info = std::string("huge.bin") + '\0' + c.size + " 0 100644";
        EXPECT_EQ(offerFile(line.b, info), c.answer);
        line.line.setCarrier(false);
        rx.join();
        EXPECT_EQ(received, -1);
        EXPECT_TRUE(r.log.contains(cp866FromUtf8(c.logged))) << r.log.utf8Text();
    }
}

// A sender that announces 1,000 bytes and sends far more is stopped near the announced size,
// and its part is not kept in Temp/ to be offered for a resume. A file that grew a little is
// taken, unless the space the rest of its batch needs would go to it.
TEST(HostileRemote, DataPastTheAnnouncedSizeIsRefused) {
    const long long kFree = 10LL << 30;
    const struct {
        const char* name;
        std::string info; // after the name
        int blocks;       // of 8 KB
        bool refused;
    } cases[] = {
        {"25 times the size", "1000 0 100644", 40, true},
        {"grown a little", "1000 0 100644", 5, false},
        {"grown into the batch's space", "1000 0 100644 0 2 " + std::to_string(kFree - 20000), 5,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zmlong");
        LinePair line;
        ReceiveEnd r(line.a, ZmodemOptions{});
        r.receiver.setFreeSpaceQuery([&](const std::string&) { return kFree; });
        const std::string inbound = (dir.path() / "in").string();
        int received = 99;
        std::thread rx([&] { received = r.receiver.Get_Zmodem(inbound, nullptr, kZedZap, false); });

        RecordingLog log;
        ZmodemOptions opt;
        MTask task(true);
        ZFraming z(line.b, log, opt, task);
        z.Z_ComputeTimeout();
        const std::string info = std::string("long.bin") + '\0' + c.info;
        z.Z_SetHeaderLong(0);
        z.Z_SendHexHeader(ZRQINIT, z.txHdr);
        auto header = [&](std::initializer_list<int> wanted) -> int {
            for (int i = 0; i < 40; ++i) {
                const int h = z.Z_GetHeader(z.rxHdr);
                for (int w : wanted)
                    if (h == w) return h;
            }
            return ZTIMEOUT;
        };
        ASSERT_EQ(header({ZRINIT}), ZRINIT);
        z.txCrc32Wish = true;
        std::memset(z.txHdr, 0, 4);
        z.Z_SendBinaryHeader(ZFILE, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(info.data()),
                      static_cast<int>(info.size()), ZCRCW);
        ASSERT_EQ(header({ZRPOS}), ZRPOS);
        z.Z_SetHeaderLong(0);
        z.Z_SendBinaryHeader(ZDATA, z.txHdr);
        const std::string block = randomBytes(8192, 9);
        for (int i = 0; i < c.blocks; ++i)
            z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(block.data()), 8192,
                          i + 1 < c.blocks ? ZCRCG : ZCRCE);
        z.Z_SetHeaderLong(c.blocks * 8192);
        z.Z_SendBinaryHeader(ZEOF, z.txHdr);
        EXPECT_EQ(header({ZFERR, ZRINIT}), c.refused ? ZFERR : ZRINIT);
        z.Z_SetHeaderLong(0);
        z.Z_SendBinaryHeader(ZFIN, z.txHdr);
        header({ZFIN});
        static_cast<void>(line.b.putByte(true, 'O'));
        static_cast<void>(line.b.putByte(true, 'O'));
        rx.join();

        EXPECT_EQ(std::filesystem::exists(inbound + "/long.bin"), !c.refused);
        EXPECT_FALSE(std::filesystem::exists(inbound + "/Temp/long.bin"));
        EXPECT_EQ(r.log.contains("длиннее объявленных 1000 байтов"_cp), c.refused)
            << r.log.utf8Text();
    }
}

namespace {

// A session whose time limit runs out at a moment of the clock.
class LimitedSession : public TransferSession {
  public:
    LimitedSession(const Clock& clock, std::uint64_t overAt) : clock_(clock), overAt_(overAt) {}
    bool sessionTimeOver() override { return overAt_ && clock_.ms() >= overAt_; }

  private:
    const Clock& clock_;
    std::uint64_t overAt_;
};

} // namespace

// A sender dribbling one long subpacket at 2 bytes a second meets the session's time limit and
// the minimum speed while the subpacket is still being read.
TEST(HostileRemote, DribblingSenderMeetsTheLimits) {
    const struct {
        const char* name;
        std::uint64_t sessionOverAfter; // ms of the clock; 0: no limit
        int cpsMinimum;
        const char* logged;
    } cases[] = {
        {"session time", 60000, 0, nullptr},
        {"minimum cps", 0, 100, "Hизкий СВС - пpием прерван"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zmslow");
        LinePair line;
        ManualClock clock;
        MTask task(true, clock);
        RecordingLog rlog;
        ZmodemOptions ropt;
        TransferStats stats;
        LimitedSession session(clock, c.sessionOverAfter ? clock.ms() + c.sessionOverAfter : 0);
        ZFraming zr(line.a, rlog, ropt, task, headlessTransferView(), session);
        TransferProgress progress(rlog, headlessTransferView(), stats, false);
        progress.setClock(clock);
        ResumeBase resume(rlog, ropt);
        WriteBehindSink sink(rlog);
        ZReceiver receiver(zr, progress, stats, resume, sink);
        receiver.setCpsMinimum(c.cpsMinimum);
        const std::string inbound = (dir.path() / "in").string();
        std::atomic<bool> done{false};
        int received = 99;
        std::thread rx([&] {
            received = receiver.Get_Zmodem(inbound, nullptr, kZedZap, false);
            done = true;
        });

        RecordingLog log;
        ZmodemOptions opt;
        MTask stask(true);
        ZFraming z(line.b, log, opt, stask);
        z.Z_ComputeTimeout();
        auto header = [&](int want) {
            for (int i = 0; i < 40; ++i)
                if (z.Z_GetHeader(z.rxHdr) == want) return true;
            return false;
        };
        z.Z_SetHeaderLong(0);
        z.Z_SendHexHeader(ZRQINIT, z.txHdr);
        ASSERT_TRUE(header(ZRINIT));
        const std::string info = std::string("slow.bin") + '\0' + "100000 0 100644";
        std::memset(z.txHdr, 0, 4);
        z.Z_SendBinaryHeader(ZFILE, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(info.data()),
                      static_cast<int>(info.size()), ZCRCW);
        ASSERT_TRUE(header(ZRPOS));
        z.Z_SetHeaderLong(0);
        z.Z_SendBinaryHeader(ZDATA, z.txHdr);
        int dribbled = 0;
        for (; dribbled < 4000 && !done; ++dribbled) {
            static_cast<void>(line.b.putByte(true, 'a'));
            clock.advance(500);
            sleepMs(1);
        }
        const bool stoppedWhileDribbling = done;
        line.line.setCarrier(false);
        rx.join();
        EXPECT_TRUE(stoppedWhileDribbling) << dribbled << " bytes dribbled";
        EXPECT_EQ(received, -1);
        if (c.logged) {
            EXPECT_TRUE(rlog.contains(cp866FromUtf8(c.logged))) << rlog.utf8Text();
        }
    }
}
