#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/transfer/test_ports.h"
#include "tests/transfer/zmodem_rig.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_sender.h"

using namespace kolok;
using namespace kolok::test;

TEST(Sender, BlockSizes) {
    struct Case {
        std::uint32_t speed;
        int variant;
        unsigned receiverBuffer;
        int expect;
    } cases[] = {
        {2400, kZedZap, 0, 2048},   {9600, kZedZap, 0, 8192},    {115200, kDirZap, 0, 8192},
        {115200, kZmodem, 0, 1024}, {115200, kZedZap, 512, 512}, {115200, kZmodem, 512, 512},
        {200, kZedZap, 0, 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZSender::maxBlockFor(c.speed, c.variant, c.receiverBuffer), c.expect)
            << c.speed << " " << c.variant << " " << c.receiverBuffer;
}

TEST(Sender, MissingFileIsDoneWithALine) {
    ScriptPort port;
    RecordingLog log;
    ZmodemOptions opt;
    MTask task(true);
    TransferStats stats;
    ZFraming z(port, log, opt, task);
    TransferProgress progress(log, headlessTransferView(), stats, false);
    ZSender sender(z, progress, stats);
    EXPECT_EQ(sender.Send_Zmodem("/nonexistent/file.pkt", "", 1, kZedZap), 0);
    EXPECT_TRUE(log.contains("Невозможно открыть `/nonexistent/file.pkt' - No such file"_cp))
        << log.utf8Text();
    EXPECT_TRUE(port.out.empty());
    EXPECT_EQ(sender.Send_Zmodem("/dev/null", "", 1, kZedZap), 0);
    EXPECT_TRUE(log.contains("`/dev/null' не файл"_cp));
}

TEST(Progress, StartAndTotalsLines) {
    EXPECT_EQ(TransferProgress::startLine("Передача"_cp, false, "/out/0000ABCD.PKT", "", "ZedZap",
                                          32, 57600, 28800),
              "Передача 0000ABCD.PKT, ZedZap-32, 57600b, 00:20, почта"_cp);
    EXPECT_EQ(TransferProgress::startLine("Прием"_cp, true, "/in/a.txt", "/in/b.txt", "Zmodem", 16,
                                          10, 28800),
              "Прием Ascii a.txt -> /in/b.txt, Zmodem-16, 10b, 00:00, файл"_cp);
    EXPECT_EQ(
        TransferProgress::startLine("Прием"_cp, false, "./in/0000abcd.pkt", "", "binkp", 0, 9, 0),
        "Прием 0000abcd.pkt, binkp, 9b, 00:00, почта"_cp);
    EXPECT_EQ(TransferProgress::totalsLine(65, 60000, 40000, 923, 96),
              "Итого 01:05, 60000 байтов с 40000, 923 СВС 96%"_cp);
    EXPECT_EQ(TransferProgress::totalsLine(1, 10, 0, 10, 0),
              "Итого 00:01, 10 байтов, 10 СВС 0%"_cp);
}

namespace {

// The sender's side of the line, with what the receiver says after the ZEOF held back until
// the sender's header wait has timed out: the answer arrives just as the wait ends, which is
// where a receiver repeating its header on its own (equal) time-out lands.
class LateAnswerPort : public Port {
  public:
    explicit LateAnswerPort(Port& inner) : in_(inner) {}
    int getByte() override { return held() ? kNoByte : in_.getByte(); }
    bool hasByte() override { return !held() && in_.hasByte(); }
    long inputCount() override { return held() ? 0 : in_.inputCount(); }
    void purgeInput() override { in_.purgeInput(); }
    std::size_t peekBuffered(const std::uint8_t*& data) override {
        if (held()) {
            data = nullptr;
            return 0;
        }
        return in_.peekBuffered(data);
    }
    void skipBuffered(std::size_t n) override { in_.skipBuffered(n); }
    long writeBlock(const std::uint8_t* d, std::size_t n) override {
        watch(d, n);
        return in_.writeBlock(d, n);
    }
    PutResult putByte(bool check, std::uint8_t c) override {
        watch(&c, 1);
        return in_.putByte(check, c);
    }
    StageResult putBuffered(std::uint8_t c) override { return in_.putBuffered(c); }
    PutResult flushBuffered() override { return in_.flushBuffered(); }
    SendResult sendBlock(std::uint32_t t, std::size_t n, const std::uint8_t* d) override {
        watch(d, n);
        return in_.sendBlock(t, n, d);
    }
    bool outputEmpty() override { return in_.outputEmpty(); }
    void purgeOutput() override { in_.purgeOutput(); }
    bool carrier() override { return in_.carrier(); }
    bool waitCarrier() override { return in_.waitCarrier(); }
    void setDtr(bool on) override { in_.setDtr(on); }
    void setRts(bool on) override { in_.setRts(on); }
    void setBreak(bool on) override { in_.setBreak(on); }
    std::uint32_t actSpeed() const override { return in_.actSpeed(); }
    bool hardFlow() const override { return in_.hardFlow(); }

    std::uint64_t holdMs = 0; // how long input stays hidden after the ZEOF went out

  private:
    // From the ZEOF on, input is hidden for holdMs after the first read that found none.
    bool held() {
        if (!eofSent_ || released_) return false;
        const std::uint64_t now = monotonicMs();
        if (firstEmpty_ == 0) {
            firstEmpty_ = now;
            return true;
        }
        if (now < firstEmpty_ + holdMs) {
            sleepMs(5);
            return true;
        }
        released_ = true;
        return true; // this read still finds nothing: the wait times out on it
    }
    void watch(const std::uint8_t* d, std::size_t n) {
        // A binary ZEOF header: '*', ZDLE, 'A' or 'C', type 11.
        for (std::size_t i = 0; i < n; ++i) {
            last_[0] = last_[1];
            last_[1] = last_[2];
            last_[2] = last_[3];
            last_[3] = d[i];
            if (last_[0] == ZPAD && last_[1] == ZDLE && (last_[2] == ZBIN || last_[2] == ZBIN32) &&
                last_[3] == ZEOF)
                eofSent_ = true;
        }
    }
    Port& in_;
    std::uint8_t last_[4] = {};
    bool eofSent_ = false;
    bool released_ = false;
    std::uint64_t firstEmpty_ = 0;
};

} // namespace

// A header that arrives at the moment the sender's wait for it times out is read, not thrown
// away with the input purge: equal time-outs on both ends would otherwise lose every repeat.
TEST(Sender, HeaderArrivingAtItsTimeOutIsRead) {
    TempDir dir("zmlate");
    const std::string src = dir.write("out/small.bin", "a small file");
    LinePair line;
    LateAnswerPort late(line.a);
    RecordingLog slog;
    ZmodemOptions opt;
    MTask task(true);
    TransferStats stats;
    ZFraming zs(late, slog, opt, task);
    late.holdMs = static_cast<std::uint64_t>(zs.Z_ComputeTimeout()) * 10 + 50;
    TransferProgress progress(slog, headlessTransferView(), stats, false);
    ZSender sender(zs, progress, stats);
    int sent = -9;
    std::thread tx([&] { sent = sender.Send_Zmodem(src, "", 0, kZedZap); });

    // The receiver, by hand.
    RecordingLog rlog;
    ZFraming zr(line.b, rlog, opt, task);
    zr.Z_ComputeTimeout();
    std::vector<std::uint8_t> buf(kBufferSize);
    auto header = [&](int want) {
        for (int i = 0; i < 20; ++i)
            if (zr.Z_GetHeader(zr.rxHdr) == want) return true;
        return false;
    };
    ASSERT_TRUE(header(ZRQINIT));
    zr.Z_SetHeaderLong(0);
    zr.txHdr[ZF0] = CANFDX | CANOVIO | CANFC32;
    zr.Z_SendHexHeader(ZRINIT, zr.txHdr);
    ASSERT_TRUE(header(ZFILE));
    EXPECT_EQ(zr.RZ_ReadData(buf.data(), 1024), GOTCRCW);
    zr.Z_SetHeaderLong(0);
    zr.Z_SendHexHeader(ZRPOS, zr.txHdr);
    ASSERT_TRUE(header(ZDATA));
    EXPECT_EQ(zr.RZ_ReadData(buf.data(), 8192), GOTCRCE);
    ASSERT_TRUE(header(ZEOF));
    zr.Z_SetHeaderLong(0);
    zr.Z_SendHexHeader(ZRINIT, zr.txHdr);
    tx.join();
    EXPECT_EQ(sent, 0) << slog.utf8Text();
}
