#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/cp866.h"
#include "tests/transfer/test_ports.h"
#include "transfer/crc.h"
#include "transfer/zmodem_framing.h"

using namespace kolok;
using kolok::test::RecordingLog;
using kolok::test::ScriptPort;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Rig {
    explicit Rig(Bytes input = {}, std::uint32_t speed = 115200) : port(std::move(input), speed) {}
    ScriptPort port;
    RecordingLog log;
    ZmodemOptions opt;
    MTask task{true};
    ZFraming z{port, log, opt, task};
};

} // namespace

TEST(Framing, HexHeaderWireForm) {
    Rig r;
    r.z.Z_SetHeaderLong(0x01020304);
    r.z.Z_SendHexHeader(ZRPOS, r.z.txHdr);
    std::uint16_t crc = 0;
    for (int b : {int(ZRPOS), 4, 3, 2, 1})
        crc = crc16Step(crc, static_cast<std::uint8_t>(b));
    char tail[8];
    std::snprintf(tail, sizeof tail, "%04x", crc);
    EXPECT_EQ(std::string(r.port.out.begin(), r.port.out.end()), std::string("**\x18"
                                                                             "B0904030201") +
                                                                     tail + "\r\n\x11");
    // ZACK and ZFIN carry no XON.
    r.port.out.clear();
    r.z.Z_SendHexHeader(ZFIN, r.z.txHdr);
    EXPECT_EQ(r.port.out.back(), '\n');
}

TEST(Framing, HeadersRoundTripAndRejects) {
    // Every header form written by one side is read back by the other.
    for (int form : {'A', 'B', 'C'}) {
        Rig w;
        w.z.txCrc32Wish = form == 'C';
        w.z.Z_SetHeaderLong(123456);
        w.z.txHdr[ZF0] = 0x18; // a ZDLE inside the header is escaped
        if (form == 'B')
            w.z.Z_SendHexHeader(ZDATA, w.z.txHdr);
        else
            w.z.Z_SendBinaryHeader(ZDATA, w.z.txHdr);
        Rig rd(bytes("garbage\r\n"));
        rd.port.feed(w.port.out);
        std::uint8_t h[4];
        EXPECT_EQ(rd.z.Z_GetHeader(h), ZDATA) << char(form);
        EXPECT_EQ(rd.z.rxFrameKind, form);
        EXPECT_EQ(h[ZF0], 0x18);
    }
    // Upper-case hex digits are not hex here.
    Rig up(bytes("**\x18"
                 "B0A00000000ABCD\r\n"));
    std::uint8_t h[4];
    EXPECT_EQ(up.z.Z_GetHeader(h), ZERROR);
    // A flipped bit fails the CRC.
    Rig w;
    w.z.Z_SetHeaderLong(7);
    w.z.Z_SendHexHeader(ZRPOS, w.z.txHdr);
    w.port.out[6] ^= 0x01;
    Rig bad(w.port.out);
    EXPECT_EQ(bad.z.Z_GetHeader(h), ZERROR);
    EXPECT_TRUE(bad.log.contains("Ошибка контрольной суммы заголовка"_cp));
    // Five CANs make a cancel; input used up is a lost carrier.
    Rig can(Bytes(8, 0x18));
    EXPECT_EQ(can.z.Z_GetHeader(h), ZCAN);
    Rig none;
    EXPECT_EQ(none.z.Z_GetHeader(h), RCDO);
}

TEST(Framing, EscapedReader) {
    struct Case {
        Bytes in;
        int expect;
    } cases[] = {
        {{0x18, 'h'}, GOTCRCE},
        {{0x18, 'k'}, GOTCRCW},
        {{0x18, 'l'}, 0x7F},
        {{0x18, 'm'}, 0xFF},
        {{0x18, 0x58}, 0x18},
        {{0x18, 0x20}, ZERROR},
        {{0x18, 0x18, 0x18, 'x'}, GOTCAN},
        {{0x18, 0x18}, RCDO},
        {{0x11}, 0x11},
    };
    for (const auto& c : cases) {
        Rig r(c.in);
        EXPECT_EQ(r.z.Z_ReadEscaped(), c.expect);
    }
}

TEST(Framing, EscapingPerVariant) {
    // Data: 0x10 0x11 0x13 0x90 0x91 0x93 ZDLE, '@' CR, 'x' CR.
    const Bytes data = {0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x18, '@', 0x0D, 'x', 0x0D};
    struct Case {
        int variant;
        Bytes wire;
    } cases[] = {
        {kZmodem,
         {0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0xD0, 0x18, 0xD1, 0x18, 0xD3, 0x18, 0x58, '@',
          0x18, 0x4D, 'x', 0x0D}},
        {kZedZap,
         {0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0xD0, 0x18, 0xD1, 0x18, 0xD3, 0x18, 0x58, '@',
          0x18, 0x4D, 'x', 0x0D}},
        {kDirZap, {0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x18, 0x58, '@', 0x0D, 'x', 0x0D}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.z.setVariant(c.variant);
        r.z.ZS_SendData(data.data(), static_cast<int>(data.size()), ZCRCG);
        Bytes head(r.port.out.begin(), r.port.out.begin() + static_cast<long>(c.wire.size()));
        EXPECT_EQ(head, c.wire) << variantName(c.variant);
        // And it reads back to the same data with a good CRC.
        Rig rd(r.port.out);
        std::uint8_t buf[64];
        EXPECT_EQ(rd.z.RZ_ReadData(buf, 32), GOTCRCG);
        EXPECT_EQ(Bytes(buf, buf + rd.z.rxCount), data);
    }
}

TEST(Framing, BlockEscapingMatchesTheRules) {
    // The block escaper against the rules written out byte by byte, over data dense in the
    // bytes that matter, at lengths around its 16-byte groups.
    const std::uint8_t interesting[] = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x98,
                                        0x0D, 0x8D, '@',  0xC0, 0x7F, 0xFF, 0x00, 'x'};
    std::mt19937 rng(7);
    for (int variant : {kZmodem, kZedZap, kDirZap}) {
        for (int length :
             {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 97, 100, 128, 1000, 8192}) {
            Bytes data(static_cast<std::size_t>(length));
            for (auto& b : data)
                b = rng() % 3 ? interesting[rng() % sizeof interesting]
                              : static_cast<std::uint8_t>(rng());
            // What was sent before: a subpacket end, or an '@' that makes a leading CR escaped.
            const int before = length % 2 ? int{'@'} : int{ZCRCG};
            if (before == '@' && length > 0) data[0] = 0x0D;
            Bytes want;
            int last = before;
            for (std::uint8_t b : data) {
                const bool always =
                    b == 0x18 || (variant != kDirZap &&
                                  ((b & 0x7F) == 0x10 || (b & 0x7F) == 0x11 || (b & 0x7F) == 0x13));
                const bool cr = variant != kDirZap && (b & 0x7F) == 0x0D && (last & 0x7F) == '@';
                if (always || cr) {
                    want.push_back(0x18);
                    last = b ^ 0x40;
                } else {
                    last = b;
                }
                want.push_back(static_cast<std::uint8_t>(last));
            }
            Rig r;
            r.z.setVariant(variant);
            r.z.lastSent = before;
            r.z.ZS_SendData(data.data(), length, ZCRCG);
            ASSERT_GE(r.port.out.size(), want.size());
            EXPECT_EQ(
                Bytes(r.port.out.begin(), r.port.out.begin() + static_cast<long>(want.size())),
                want)
                << variantName(variant) << " " << length;
            EXPECT_EQ(r.port.out[want.size()], 0x18);
            EXPECT_EQ(r.port.out[want.size() + 1], ZCRCG);
        }
    }
}

TEST(Framing, SubpacketLengthLimit) {
    // Exactly length + 1 bytes are accepted, one more is an overrun.
    for (int n : {17, 18}) {
        Bytes payload(static_cast<std::size_t>(n), 'b');
        Rig w;
        w.z.ZS_SendData(payload.data(), n, ZCRCE);
        Rig rd(w.port.out);
        std::uint8_t buf[64];
        int r = rd.z.RZ_ReadData(buf, 16);
        if (n == 17) {
            EXPECT_EQ(r, GOTCRCE);
            EXPECT_EQ(rd.z.rxCount, 17);
        } else {
            EXPECT_EQ(r, ZERROR);
            EXPECT_TRUE(rd.log.contains("Слишком длинный пакет данных"_cp));
        }
    }
    // A damaged byte fails the data CRC.
    Bytes payload(10, 'c');
    Rig w;
    w.z.ZS_SendData(payload.data(), 10, ZCRCE);
    w.port.out[3] ^= 0x04;
    Rig rd(w.port.out);
    std::uint8_t buf[64];
    EXPECT_EQ(rd.z.RZ_ReadData(buf, 32), ZERROR);
    EXPECT_TRUE(rd.log.contains("Ошибка контрольной суммы данных"_cp));
}

TEST(Framing, StreamedSubpacketsGatherUpToASecondOfTheLine) {
    // Sixteen 1 KB subpackets: at 115200 bit/s they leave in writes of 8 KB or more, at 2400
    // bit/s each alone; the line carries the same bytes either way, and the ZCRCE sends what
    // waits.
    struct CountingPort : ScriptPort {
        using ScriptPort::ScriptPort;
        int writes = 0;
        SendResult sendBlock(std::uint32_t t, std::size_t n, const std::uint8_t* d) override {
            ++writes;
            return ScriptPort::sendBlock(t, n, d);
        }
    };
    std::mt19937 rng(3);
    Bytes data(16 * 1024);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    Bytes wire[2];
    int writes[2];
    for (int slow : {0, 1}) {
        CountingPort port({}, slow ? 2400 : 115200);
        RecordingLog log;
        ZmodemOptions opt;
        MTask task{true};
        ZFraming z(port, log, opt, task);
        z.txCrc32 = true;
        int sent = 0;
        for (int i = 0; i < 16; ++i)
            sent += z.ZS_StreamData(data.data() + i * 1024, 1024, i == 15 ? ZCRCE : ZCRCG);
        wire[slow] = port.out;
        writes[slow] = port.writes;
        EXPECT_EQ(sent, port.writes);
    }
    EXPECT_EQ(wire[0], wire[1]);
    EXPECT_LE(writes[0], 2);
    EXPECT_EQ(writes[1], 16);
    Rig rd(wire[0]);
    rd.z.rxFrameKind = ZBIN32;
    Bytes got;
    std::uint8_t buf[2048];
    for (int r = 0; r != GOTCRCE;) {
        r = rd.z.RZ_ReadData(buf, 1024);
        ASSERT_TRUE(r == GOTCRCG || r == GOTCRCE) << r;
        got.insert(got.end(), buf, buf + rd.z.rxCount);
    }
    EXPECT_EQ(got, data);

    // A stream broken off while subpackets wait: the cancel sequence goes out, they never do.
    Rig r;
    EXPECT_FALSE(r.z.ZS_StreamData(data.data(), 1024, ZCRCG));
    EXPECT_TRUE(r.port.out.empty());
    r.z.Z_SendCancel();
    r.z.Z_SendHexHeader(ZRQINIT, r.z.txHdr);
    ASSERT_EQ(r.port.out.size(), 40u + 21u);
    EXPECT_EQ(r.port.out[0], 0x18);
    EXPECT_EQ(r.port.out[40], '*');
}

TEST(Framing, TelebitSplit) {
    struct Case {
        std::string block;
        std::vector<std::string> pieces;
    } cases[] = {
        {"x+++Ay", {"x+++", "Ay"}},
        {"x++Ay", {"x++Ay"}},
        {"+++a+++A", {"+++", "a+++", "A"}},
    };
    for (const auto& c : cases) {
        Rig w;
        w.z.ZS_SpecialSendData(reinterpret_cast<const std::uint8_t*>(c.block.data()),
                               static_cast<int>(c.block.size()), ZCRCE);
        Rig rd(w.port.out);
        std::vector<std::string> got;
        std::uint8_t buf[64];
        for (;;) {
            int r = rd.z.RZ_ReadData(buf, 32);
            ASSERT_TRUE(r == GOTCRCG || r == GOTCRCE) << c.block;
            got.emplace_back(reinterpret_cast<char*>(buf), static_cast<std::size_t>(rd.z.rxCount));
            if (r == GOTCRCE) break;
        }
        EXPECT_EQ(got, c.pieces) << c.block;
    }
}

TEST(Framing, ComputeTimeout) {
    struct Case {
        std::uint32_t speed;
        int expect;
    } cases[] = {{2400, 1500}, {14400, 250}, {28800, 200}, {115200, 200}, {300, 12000}};
    for (const auto& c : cases) {
        Rig r({}, c.speed);
        EXPECT_EQ(r.z.Z_ComputeTimeout(), c.expect) << c.speed;
    }
    Rig listed({}, 33600);
    listed.opt.ZTimeOut = {{33600, 7}, {1, 1}};
    EXPECT_EQ(listed.z.Z_ComputeTimeout(), 700);
    Rig tiny({}, 33600);
    tiny.opt.ZTimeOut = {{33600, 1}};
    EXPECT_EQ(tiny.z.Z_ComputeTimeout(), 200);
}

TEST(Framing, TraceNeedsZDebugAndCancelSequence) {
    Rig r;
    r.z.Z_Trace("?hidden %d", 1);
    r.z.Z_Trace("shown %d", 2);
    r.opt.ZDebug = true;
    r.z.Z_Trace("?visible %d", 3);
    EXPECT_EQ(r.log.lines(), (std::vector<std::string>{"shown 2", "?visible 3"}));
    r.z.Z_SendCancel();
    Bytes once;
    once.insert(once.end(), 10, 0x18);
    once.insert(once.end(), 10, 0x08);
    Bytes twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(r.port.out, twice);
}

TEST(Framing, AttentionStringPause) {
    Rig r;
    const std::uint8_t attn[] = {'A', 0xDE, 'B', 0};
    std::uint64_t t0 = monotonicMs();
    r.z.Z_PutString(attn);
    EXPECT_GE(monotonicMs() - t0, 1900u);
    EXPECT_EQ(r.port.out, (Bytes{'A', 'B'}));
}

namespace {

// Input arrives in device reads of `chunk` bytes; what a read brought is held and handed out
// in bulk, as the line's receive buffer does. Every getByte that finds nothing held and
// nothing arrived is counted: on a real line it is a read attempt that waits.
class HeldPort : public ScriptPort {
  public:
    HeldPort(Bytes input, std::size_t chunk) : in_(std::move(input)), chunk_(chunk) {}
    int emptyReads = 0;
    bool carrierUp = true;

    int getByte() override {
        if (pos_ == fill_) fill_ = std::min(in_.size(), fill_ + chunk_);
        if (pos_ == fill_) {
            ++emptyReads;
            return kNoByte;
        }
        return in_[pos_++];
    }
    bool hasByte() override { return pos_ < in_.size(); }
    long inputCount() override { return static_cast<long>(in_.size() - fill_); }
    void purgeInput() override { pos_ = fill_ = in_.size(); }
    std::size_t peekBuffered(const std::uint8_t*& data) override {
        data = in_.data() + pos_;
        return fill_ - pos_;
    }
    void skipBuffered(std::size_t n) override { pos_ += std::min(n, fill_ - pos_); }
    bool carrier() override { return carrierUp; }
    bool waitCarrier() override { return carrierUp; }

  private:
    Bytes in_;
    std::size_t chunk_;
    std::size_t pos_ = 0, fill_ = 0;
};

} // namespace

TEST(Framing, HeldBytesReadInBulkAsByteByByte) {
    // Each subpacket is read from held runs of every size and must give what the byte-by-byte
    // reader gives: result, data, and the next byte on the line.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // Half of its bytes escaped, at every offset.
    Bytes dense(8192);
    std::mt19937 rng(9);
    for (auto& b : dense)
        b = static_cast<std::uint8_t>(rng() % 2 ? 0x18 : rng());
    auto withTail = [](Bytes b) {
        b.insert(b.end(), 100, 'b');
        return b;
    };
    struct Case {
        Bytes payload;
        int limit;
        bool crc32;
        bool damage;
        Bytes raw = {}; // instead of a proper end: plain payload, then these bytes as they are
    } cases[] = {
        {all, 300, true, false},                                    // every escape, CRC-32
        {all, 300, false, false},                                   // CRC-16
        {Bytes(17, 'b'), 16, true, false},                          // length + 1 fits
        {Bytes(18, 'b'), 16, true, false},                          // one more is an overrun
        {Bytes(40, 0x18), 39, false, false},                        // escapes only, at the limit
        {all, 300, true, true},                                     // a damaged byte fails the CRC
        {Bytes(20, 'b'), 300, true, false, {0x18, 0x20, 'b', 'b'}}, // bad escape
        {Bytes(20, 'b'), 300, true, false, {0x18, 0x18, 0x18, 0x18, 0x18}},     // cancel
        {Bytes(20, 'b'), 300, true, false, {0x18, 0x18, 'b', 'b'}},             // lone ZDLE CAN
        {Bytes(16, 'b'), 16, true, false, {0x18, 0x6C, 0x18, 0x6D, 0x18, 'h'}}, // rubs past limit
        // The same far from the ends, where runs of 32 bytes are taken at once.
        {dense, 8192, true, false},
        {Bytes(300, 0x18), 299, false, false},
        {Bytes(300, 'b'), 290, true, false},
        {Bytes(200, 'b'), 300, true, false, withTail({0x18, 0x20})},
        {Bytes(200, 'b'), 300, true, false, withTail({0x18, 0x18, 0x18, 0x18, 0x18})},
        {Bytes(200, 'b'), 300, true, false, withTail({0x18, 0x18, 'b', 'b'})},
    };
    for (const auto& c : cases) {
        Rig w;
        w.z.txCrc32Wish = c.crc32;
        w.z.Z_SendBinaryHeader(ZDATA, w.z.txHdr);
        const std::size_t headerEnd = w.port.out.size();
        if (c.raw.empty()) {
            w.z.ZS_SendData(c.payload.data(), static_cast<int>(c.payload.size()), ZCRCG);
        } else {
            w.port.out.insert(w.port.out.end(), c.payload.begin(), c.payload.end());
            w.port.out.insert(w.port.out.end(), c.raw.begin(), c.raw.end());
        }
        Bytes wire(w.port.out.begin() + static_cast<long>(headerEnd), w.port.out.end());
        if (c.damage) wire[5] ^= 0x04;
        wire.push_back('#');
        Rig ref(wire);
        ref.z.rxFrameKind = c.crc32 ? ZBIN32 : ZBIN;
        std::vector<std::uint8_t> want(kBufferSize);
        const int wantResult = ref.z.RZ_ReadData(want.data(), c.limit);
        const int wantNext = ref.port.getByte();
        for (std::size_t chunk :
             {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{100}, wire.size()}) {
            HeldPort port(wire, chunk);
            RecordingLog log;
            ZmodemOptions opt;
            MTask task{true};
            ZFraming z(port, log, opt, task);
            z.rxFrameKind = c.crc32 ? ZBIN32 : ZBIN;
            std::vector<std::uint8_t> got(kBufferSize);
            const int result = z.RZ_ReadData(got.data(), c.limit);
            EXPECT_EQ(result, wantResult) << c.payload.size() << " chunk " << chunk;
            EXPECT_EQ(z.rxCount, ref.z.rxCount) << c.payload.size() << " chunk " << chunk;
            EXPECT_EQ(Bytes(got.begin(), got.begin() + z.rxCount),
                      Bytes(want.begin(), want.begin() + ref.z.rxCount));
            EXPECT_EQ(port.getByte(), wantNext) << c.payload.size() << " chunk " << chunk;
        }
    }
}

TEST(Framing, ZfinAndZackAreNotHeldForAnXon) {
    // Their hex headers end with CR LF: the reader takes them without waiting for a third byte.
    // Every other type still has its XON taken with it.
    for (int type : {ZFIN, ZACK, ZRPOS}) {
        SCOPED_TRACE(frameName(type));
        Rig w;
        w.z.Z_SetHeaderLong(0);
        w.z.Z_SendHexHeader(type, w.z.txHdr);
        ManualClock clock;
        HeldPort port(w.port.out, w.port.out.size()); // the line stays up after it
        RecordingLog log;
        ZmodemOptions opt;
        MTask task(true, clock);
        ZFraming z(port, log, opt, task);
        std::uint8_t h[4];
        const std::uint64_t t0 = clock.ms();
        EXPECT_EQ(z.Z_GetHeader(h), type);
        EXPECT_EQ(clock.ms(), t0);
        EXPECT_FALSE(port.hasByte()); // an XON went with the header
    }
}

TEST(Framing, ShortWaitsMakeNoReadAttempt) {
    // A ZFIN or ZACK hex header ends with CR LF and no XON: the wait for the XON is short and
    // must not cost read attempts that each wait far longer.
    Rig w;
    w.z.Z_SetHeaderLong(0);
    w.z.Z_SendHexHeader(ZFIN, w.z.txHdr);
    HeldPort port(w.port.out, w.port.out.size());
    RecordingLog log;
    ZmodemOptions opt;
    MTask task{true};
    ZFraming z(port, log, opt, task);
    std::uint8_t h[4];
    EXPECT_EQ(z.Z_GetHeader(h), ZFIN);
    EXPECT_EQ(port.emptyReads, 0);
    EXPECT_EQ(z.Z_GetByte(1), ZTIMEOUT);
    EXPECT_EQ(port.emptyReads, 0);
    port.carrierUp = false;
    EXPECT_EQ(z.Z_GetByte(1), RCDO);
}
