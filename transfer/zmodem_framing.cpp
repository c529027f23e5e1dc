#include "transfer/zmodem_framing.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "transfer/crc.h"

namespace kolok {

namespace {

constexpr int CAN = 0x18;
constexpr int XON = 0x11;
constexpr int XOFF = 0x13;

} // namespace

const char* variantName(int variant) {
    switch (variant) {
    case kZmodem:
        return "Zmodem";
    case kZedZap:
        return "ZedZap";
    case kDirZap:
        return "DirZap";
    default:
        return "???";
    }
}

const char* frameName(int type) {
    static const char* const kFrames[] = {"ZRQINIT", "ZRINIT", "ZSINIT",   "ZACK",     "ZFILE",
                                          "ZSKIP",   "ZNAK",   "ZABORT",   "ZFIN",     "ZRPOS",
                                          "ZDATA",   "ZEOF",   "ZFERR",    "ZCRC",     "ZCHALLENGE",
                                          "ZCOMPL",  "ZCAN",   "ZFREECNT", "ZCOMMAND", "ZSTDERR"};
    if (type >= 0 && type <= 19) return kFrames[type];
    switch (type) {
    case ZDLE:
        return "ZDLE";
    case ZPAD:
        return "ZPAD";
    case ZBIN:
        return "ZBIN";
    case ZHEX:
        return "ZHEX";
    case ZBIN32:
        return "ZBIN32";
    case ZDLEE:
        return "ZDLEE";
    case ZCRCE:
        return "ZCRCE";
    case ZCRCG:
        return "ZCRCG";
    case ZCRCQ:
        return "ZCRCQ";
    case ZCRCW:
        return "ZCRCW";
    case ZRUB0:
        return "ZRUB0";
    case ZRUB1:
        return "ZRUB1";
    case GOTOR:
        return "GOTOR";
    case GOTCAN:
        return "GOTCAN";
    case GOTCRCE:
        return "GOTCRCE";
    case GOTCRCG:
        return "GOTCRCG";
    case GOTCRCQ:
        return "GOTCRCQ";
    case GOTCRCW:
        return "GOTCRCW";
    case ZERROR:
        return "ERROR";
    case ZTIMEOUT:
        return "TIMEOUT";
    case RCDO:
        return "RCDO";
    case FUBAR:
        return "FUBAR";
    case ZSTOP:
        return "STOP";
    default:
        break;
    }
    static thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown: %d", type);
    return unknown;
}

ZFraming::ZFraming(Port& port, Log& log, const ZmodemOptions& options, const MTask& task,
                   TransferView& view, TransferSession& session)
    : buffer(kBufferSize), port_(port), log_(log), options_(options), task_(task), view_(view),
      session_(session) {
    setVariant(kZmodem);
}

void ZFraming::setVariant(int v) {
    variant = v;
    std::memset(escape_, 0, sizeof escape_);
    escape_[ZDLE] = 1;
    if (v != kDirZap) {
        for (int c : {0x10, 0x11, 0x13, 0x90, 0x91, 0x93})
            escape_[c] = 1;
        escape_[0x0D] = escape_[0x8D] = 2;
    }
}

void ZFraming::Z_Trace(const char* format, ...) {
    if (format[0] == '?' && !options_.ZDebug) return;
    char line[kTraceLimit + 1];
    std::va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started just above
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_.post(line);
}

// ---- reading ----

int ZFraming::Z_GetByte(int hundredths) {
    if (stalled_) return RCDO;
    if (hundredths < kShortWait) {
        // A read attempt of the device may wait longer than a short time-out allows (the
        // byte after a hex header's CR, the rest of a cancel run): with nothing held or
        // waiting, the short wait watches the input count instead of reading.
        const std::uint8_t* held = nullptr;
        if (port_.peekBuffered(held) == 0 && port_.inputCount() <= 0) {
            Z_Trace("?Z_GetByte: comPort->get()==-1");
            Timer t(task_.clock());
            t.startTimer(static_cast<std::uint64_t>(hundredths > 0 ? hundredths : 1) * 10);
            while (port_.inputCount() <= 0) {
                if (!port_.waitCarrier()) {
                    Z_Trace("?Z_GetByte: RCDO");
                    return RCDO;
                }
                if (t.isTimeOut()) {
                    Z_Trace("?Z_GetByte: TIMEOUT");
                    return ZTIMEOUT;
                }
                task_.clock().sleep(1);
            }
        }
    }
    int c = port_.getByte();
    if (c >= 0) return c;
    Z_Trace("?Z_GetByte: comPort->get()==-1");
    Timer t(task_.clock());
    t.startTimer(static_cast<std::uint64_t>(hundredths > 0 ? hundredths : 1) * 10);
    for (;;) {
        c = port_.getByte();
        if (c >= 0) return c;
        if (!port_.waitCarrier()) {
            Z_Trace("?Z_GetByte: RCDO");
            return RCDO;
        }
        if (t.isTimeOut()) {
            Z_Trace("?Z_GetByte: TIMEOUT");
            return ZTIMEOUT;
        }
    }
}

int ZFraming::Z_Read7() {
    for (;;) {
        int c = Z_GetByte(rxTimeout);
        if (c < 0) return c;
        c &= 0x7F;
        if (c == '\r' || c == '\n' || c == ZDLE) return c;
        if (c == XON || c == XOFF) continue;
        if (c < 32) continue;
        return c;
    }
}

int ZFraming::Z_ReadEscaped() {
    int c = Z_GetByte(rxTimeout);
    if (c != ZDLE) return c;
    return readAfterZdle();
}

int ZFraming::readAfterZdle() {
    int c = Z_GetByte(rxTimeout);
    if (c < 0) return c;
    switch (c) {
    case CAN:
        // A cancel is a run of CANs (the cancel sequence sends ten): ZDLE and two more. A
        // lone ZDLE CAN is what one flipped bit makes of an escaped ZDLE, so it is a garbled
        // escape and costs a retry, not the session.
        c = Z_GetByte(rxTimeout);
        if (c < 0) return c;
        if (c != CAN) return ZERROR;
        for (int i = 0; i < 2; ++i) {
            c = Z_GetByte(rxTimeout);
            if (c < 0) return c;
            if (c != CAN) break;
        }
        return GOTCAN;
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW:
        return c | GOTOR;
    case ZRUB0:
        return 0x7F;
    case ZRUB1:
        return 0xFF;
    default:
        return (c & 0x60) == 0x40 ? (c ^ 0x40) : ZERROR;
    }
}

int ZFraming::Z_GetHexByte() {
    int hi = Z_Read7();
    if (hi < 0) return hi;
    hi -= '0';
    if (hi > 9) hi -= 39;
    if (hi < 0 || hi > 15) return ZERROR;
    int lo = Z_Read7();
    if (lo < 0) return lo;
    lo -= '0';
    if (lo > 9) lo -= 39;
    if (lo < 0 || lo > 15) return ZERROR;
    return (hi << 4) | lo;
}

// ---- sending ----

void ZFraming::reserveStage(std::size_t more) {
    // Grown, never shrunk: the bytes past staged_ are scratch, so no per-frame clearing.
    if (out_.size() - staged_ < more) out_.resize(std::max(out_.size() * 2, staged_ + more));
}

void ZFraming::stage(std::uint8_t b) {
    reserveStage(1);
    out_[staged_++] = b;
}

void ZFraming::stageEscaped(std::uint8_t b) {
    reserveStage(2);
    int e = escape_[b];
    if (e == 0 || (e == 2 && (lastSent & 0x7F) != '@')) {
        out_[staged_++] = b;
        lastSent = b;
    } else {
        out_[staged_++] = ZDLE;
        lastSent = b ^ 0x40;
        out_[staged_++] = static_cast<std::uint8_t>(lastSent);
    }
}

void ZFraming::Z_SendEscaped(int c) {
    stageEscaped(static_cast<std::uint8_t>(c));
}

namespace {

#if defined(__x86_64__)
// Escaping eight bytes at a time with a byte shuffle: for each pattern of escaped bytes among
// eight, where each output byte comes from (0x80: nothing) and where a ZDLE goes in.
struct Expansion {
    std::uint8_t from[256][16];
    std::uint8_t zdle[256][16];
    std::uint8_t length[256];
};

constexpr Expansion makeExpansion() {
    Expansion t{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int i = 0; i < 8; ++i) {
            if ((m >> i) & 1) {
                t.from[m][j] = 0x80;
                t.zdle[m][j++] = ZDLE;
            }
            t.from[m][j++] = static_cast<std::uint8_t>(i);
        }
        t.length[m] = static_cast<std::uint8_t>(j);
        for (; j < 16; ++j)
            t.from[m][j] = 0x80;
    }
    return t;
}

constexpr Expansion kExpansion = makeExpansion();

// The escaped form of n bytes (a multiple of 16) at out, by the rules of stageEscaped (ZDLE
// always; for all but DirZap DLE, XON, XOFF with or without the high bit, and CR after '@').
// last: the byte put on the line before, and after. Returns the bytes written; up to 8 more
// are overwritten.
__attribute__((target("ssse3"))) std::size_t
escapeShuffled(const std::uint8_t* in, std::size_t n, std::uint8_t* out, int& last, bool onlyZdle) {
    const __m128i zdle = _mm_set1_epi8(ZDLE);
    const __m128i low7 = _mm_set1_epi8(0x7F);
    const __m128i x40 = _mm_set1_epi8(0x40);
    __m128i prev = _mm_set1_epi8(static_cast<char>(last));
    std::uint8_t* o = out;
    for (std::size_t i = 0; i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i esc = _mm_cmpeq_epi8(v, zdle);
        if (!onlyZdle) {
            const __m128i l = _mm_and_si128(v, low7);
            esc = _mm_or_si128(esc, _mm_cmpeq_epi8(l, _mm_set1_epi8(0x10)));
            esc = _mm_or_si128(esc, _mm_cmpeq_epi8(l, _mm_set1_epi8(0x11)));
            esc = _mm_or_si128(esc, _mm_cmpeq_epi8(l, _mm_set1_epi8(0x13)));
            // The byte before a CR: an escaped one goes out as neither '@' nor 0xC0, so the
            // data byte before it decides.
            const __m128i before = _mm_and_si128(_mm_alignr_epi8(v, prev, 15), low7);
            const __m128i cr = _mm_and_si128(_mm_cmpeq_epi8(l, _mm_set1_epi8(0x0D)),
                                             _mm_cmpeq_epi8(before, _mm_set1_epi8('@')));
            esc = _mm_or_si128(esc, cr);
        }
        prev = v;
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(esc));
        if (onlyZdle && m == 0) { // the common case of DirZap, rare enough in the others
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            o += 16;
            continue;
        }
        const __m128i x = _mm_xor_si128(v, _mm_and_si128(esc, x40));
        for (int half = 0; half < 2; ++half) {
            const unsigned h = half ? m >> 8 : m & 0xFF;
            const __m128i src = half ? _mm_srli_si128(x, 8) : x;
            const __m128i put = _mm_or_si128(
                _mm_shuffle_epi8(
                    src, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpansion.from[h]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExpansion.zdle[h])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), put);
            o += kExpansion.length[h];
        }
    }
    if (o > out) last = o[-1];
    return static_cast<std::size_t>(o - out);
}

bool canShuffle() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

// The byte a plain escape (ZDLE and e) stands for, or -1 for a subpacket end, a cancel or a
// bad escape.
inline int plainEscape(int e) {
    if ((e & 0x60) == 0x40) return e ^ 0x40;
    if (e == ZRUB0) return 0x7F;
    if (e == ZRUB1) return 0xFF;
    return -1;
}

// Plain bytes and plain escapes of the n bytes held at in, stored into out from stored on
// while fewer than limit are stored. Stops before a subpacket end, a cancel, a bad escape or
// a ZDLE that is the last byte held; returns the bytes of in taken.
std::size_t takeHeld(const std::uint8_t* in, std::size_t n, std::uint8_t* out, int& stored,
                     std::size_t limit) {
    std::size_t used = 0;
    std::size_t at = static_cast<std::size_t>(stored);
#if defined(__SSE2__)
    // 32 bytes a round, their ZDLEs found at once; the plain bytes from the round's start and
    // after each escape move in one 32-byte copy (what runs over is overwritten or lies past
    // the bytes stored). The copies read up to 65 bytes from the round's start and write up to
    // 64 past the bytes stored before it.
    auto copy32 = [](std::uint8_t* to, const std::uint8_t* from) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
    };
    const __m128i zdle = _mm_set1_epi8(ZDLE);
    while (used + 72 <= n && at + 64 <= limit) {
        const std::uint8_t* p = in + used;
        const unsigned lo = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zdle)));
        const unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zdle)));
        unsigned mask = lo | (hi << 16);
        copy32(out + at, p);
        if (mask == 0) {
            at += 32;
            used += 32;
            continue;
        }
        std::size_t cur = 0;
        do {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            at += k - cur;
            const int v = plainEscape(p[k + 1]);
            if (v < 0) {
                stored = static_cast<int>(at);
                return used + k;
            }
            out[at++] = static_cast<std::uint8_t>(v);
            cur = k + 2;
            copy32(out + at, p + cur);
        } while (mask);
        // An escape whose second byte was the round's last leaves cur at 33.
        if (cur < 32) at += 32 - cur;
        used += cur > 32 ? cur : 32;
    }
#endif
    while (used < n) {
        const std::size_t room = limit - at;
        const std::size_t span = std::min(n - used, room);
        const void* dle = std::memchr(in + used, ZDLE, span);
        const std::size_t run =
            dle ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(dle) - in) - used
                : span;
        std::memcpy(out + at, in + used, run);
        at += run;
        used += run;
        if (!dle || used + 1 >= n || at >= limit) break;
        const int v = plainEscape(in[used + 1]);
        if (v < 0) break;
        out[at++] = static_cast<std::uint8_t>(v);
        used += 2;
    }
    stored = static_cast<int>(at);
    return used;
}

} // namespace

void ZFraming::stageEscapedBlock(const std::uint8_t* data, int length) {
    if (length <= 0) return;
    // Twice the data at worst, and room for the 16-byte stores of the shuffled escaping.
    reserveStage(static_cast<std::size_t>(length) * 2 + 32);
    std::uint8_t* o = out_.data() + staged_;
    int last = lastSent;
    int i = 0;
    auto one = [&](std::uint8_t b) {
        const int e = escape_[b];
        const bool esc = e == 1 || (e == 2 && (last & 0x7F) == '@');
        o[0] = esc ? static_cast<std::uint8_t>(ZDLE) : b;
        o[1] = static_cast<std::uint8_t>(b ^ 0x40);
        last = esc ? b ^ 0x40 : b;
        o += esc ? 2 : 1;
    };
#if defined(__x86_64__)
    if (canShuffle() && length >= 16) {
        const int whole = length & ~15;
        o += escapeShuffled(data, static_cast<std::size_t>(whole), o, last, variant == kDirZap);
        i = whole;
    }
#endif
    while (i < length) {
        // A run that needs no escape goes in one copy; only its last byte matters for '@'.
        int j = i;
        while (j < length && escape_[data[j]] == 0)
            ++j;
        if (j > i) {
            std::memcpy(o, data + i, static_cast<std::size_t>(j - i));
            o += j - i;
            last = data[j - 1];
            i = j;
            if (i == length) break;
        }
        one(data[i++]);
    }
    lastSent = last;
    staged_ = static_cast<std::size_t>(o - out_.data());
}

void ZFraming::flushStage() {
    if (staged_ == 0) return;
    // A generous bound: a full subpacket at the slowest line still fits in it.
    std::uint32_t limit = static_cast<std::uint32_t>(rxTimeout) * 10 + 60000;
    // A block that did not go out whole for lack of carrier is noticed by the wait for the
    // answer; one that timed out with the carrier up means the line stalled.
    if (!stalled_ && port_.sendBlock(limit, staged_, out_.data()) == SendResult::TimedOut &&
        port_.carrier())
        markStalled();
    staged_ = 0;
}

void ZFraming::directPut(std::uint8_t b) {
    if (stalled_) return;
    if (port_.putByte(true, b) == PutResult::Failed && port_.carrier()) markStalled();
}

void ZFraming::markStalled() {
    if (stalled_) return;
    stalled_ = true;
    Z_Trace(CP_FMT("Линия не принимает данные %lu сек - считаем, что пропала несущая",
                   static_cast<unsigned long>(kStallMs / 1000)));
    port_.purgeOutput();
}

bool ZFraming::waitDrained() {
    if (stalled_) return false;
    const Clock& clock = task_.clock();
    long left = port_.outputCount();
    std::uint64_t moved = clock.ms();
    int round = 0;
    while (left > 0) {
        if (!port_.carrier()) {
            port_.purgeOutput();
            return false;
        }
        drainPause(round);
        const long now = port_.outputCount();
        if (now < left) moved = clock.ms();
        left = now;
        if (left > 0 && clock.ms() - moved >= kStallMs) {
            markStalled();
            return false;
        }
    }
    return true;
}

void ZFraming::Z_PutHexByte(int c) {
    static const char kHex[] = "0123456789abcdef";
    stage(static_cast<std::uint8_t>(kHex[(c >> 4) & 0x0F]));
    stage(static_cast<std::uint8_t>(kHex[c & 0x0F]));
}

void ZFraming::Z_SetHeaderLong(std::int32_t value) {
    std::uint32_t v = static_cast<std::uint32_t>(value);
    txHdr[ZP0] = static_cast<std::uint8_t>(v);
    txHdr[ZP1] = static_cast<std::uint8_t>(v >> 8);
    txHdr[ZP2] = static_cast<std::uint8_t>(v >> 16);
    txHdr[ZP3] = static_cast<std::uint8_t>(v >> 24);
}

std::int32_t ZFraming::Z_HeaderLong(const std::uint8_t* h) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(h[ZP0]) | (static_cast<std::uint32_t>(h[ZP1]) << 8) |
        (static_cast<std::uint32_t>(h[ZP2]) << 16) | (static_cast<std::uint32_t>(h[ZP3]) << 24));
}

bool ZFraming::drainOutput(std::uint64_t ms) {
    Timer t(task_.clock());
    t.startTimer(ms ? ms : 1);
    for (int round = 0;;) {
        if (port_.outputEmpty()) return true;
        if (!port_.carrier()) return false;
        if (t.isTimeOut()) return false;
        drainPause(round);
    }
}

void ZFraming::drainPause(int& round) const {
    // The first looks come one after the other: a socket's peer takes the last bytes within
    // microseconds, and a 2 ms pause after each header would cost more than the transfer of
    // a small file. Then 2 ms apart, as a serial line drains.
    task_.clock().sleep(round < kQuickDrainLooks ? 0 : 2);
    ++round;
}

void ZFraming::Z_SendHexHeader(int type, const std::uint8_t* h) {
    Z_Trace("?Z_SendHexHeader: %s", frameName(type));
    Z_UncorkTransmitter();
    // Built whole and written at once: one write and one packet per header.
    stage(ZPAD);
    stage(ZPAD);
    stage(ZDLE);
    stage(ZHEX);
    Z_PutHexByte(type);
    std::uint16_t crc = crc16Step(0, static_cast<std::uint8_t>(type));
    for (int i = 0; i < 4; ++i) {
        Z_PutHexByte(h[i]);
        crc = crc16Step(crc, h[i]);
    }
    Z_PutHexByte(crc >> 8);
    Z_PutHexByte(crc & 0xFF);
    stage('\r');
    stage('\n');
    if (type != ZFIN && type != ZACK) stage(XON);
    flushStage();
    if (!port_.waitCarrier()) port_.purgeOutput();
}

void ZFraming::Z_32SendBinaryHeader(int type, const std::uint8_t* h) {
    Z_Trace("?Z_32SendBinaryHeader: %s", frameName(type));
    if (type == ZDATA)
        Z_Trace("?Z_32SendBinaryHeader: send data from %lu",
                static_cast<unsigned long>(static_cast<std::uint32_t>(Z_HeaderLong(h))));
    stage(ZBIN32);
    Z_SendEscaped(type);
    std::uint32_t crc = updC32(type, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
        Z_SendEscaped(h[i]);
        crc = updC32(h[i], crc);
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) {
        Z_SendEscaped(static_cast<int>(crc & 0xFF));
        crc >>= 8;
    }
}

void ZFraming::Z_SendBinaryHeader(int type, const std::uint8_t* h) {
    stage(ZPAD);
    stage(ZDLE);
    txCrc32 = txCrc32Wish;
    if (txCrc32) {
        Z_32SendBinaryHeader(type, h);
    } else {
        Z_Trace("?Z_SendBinaryHeader: %s", frameName(type));
        if (type == ZDATA)
            Z_Trace("?Z_SendBinaryHeader: send data from %lu",
                    static_cast<unsigned long>(static_cast<std::uint32_t>(Z_HeaderLong(h))));
        stage(ZBIN);
        Z_SendEscaped(type);
        std::uint16_t crc = crc16Step(0, static_cast<std::uint8_t>(type));
        for (int i = 0; i < 4; ++i) {
            Z_SendEscaped(h[i]);
            crc = crc16Step(crc, h[i]);
        }
        Z_SendEscaped(crc >> 8);
        Z_SendEscaped(crc & 0xFF);
    }
    flushStage();
    if (type != ZDATA) static_cast<void>(waitDrained());
}

void ZFraming::ZS_32SendData(const std::uint8_t* buf, int length, int end) {
    Z_Trace("?ZS_32SendData: send %d bytes, frame %d (%s)", length, end, frameName(end));
    std::uint32_t crc = crc32Block(0xFFFFFFFFu, buf, static_cast<std::size_t>(length));
    stageEscapedBlock(buf, length);
    stage(ZDLE);
    stage(static_cast<std::uint8_t>(end));
    lastSent = end;
    crc = ~updC32(end, crc);
    for (int i = 0; i < 4; ++i) {
        stageEscaped(static_cast<std::uint8_t>(crc & 0xFF));
        crc >>= 8;
    }
}

void ZFraming::stageData(const std::uint8_t* buf, int length, int end) {
    if (txCrc32) {
        ZS_32SendData(buf, length, end);
        return;
    }
    Z_Trace("?ZS_SendData: send %d bytes, frame %d (%s)", length, end, frameName(end));
    std::uint16_t crc = crc16Block(0, buf, static_cast<std::size_t>(length));
    stageEscapedBlock(buf, length);
    stage(ZDLE);
    stage(static_cast<std::uint8_t>(end));
    lastSent = end;
    crc = crc16Step(crc, static_cast<std::uint8_t>(end));
    stageEscaped(static_cast<std::uint8_t>(crc >> 8));
    stageEscaped(static_cast<std::uint8_t>(crc & 0xFF));
}

void ZFraming::ZS_SendData(const std::uint8_t* buf, int length, int end) {
    stageData(buf, length, end);
    if (end == ZCRCW) stage(XON);
    flushStage();
    if (end == ZCRCW) {
        Z_Trace("?ZS_SendData: waiting to end transmition");
        static_cast<void>(waitDrained());
    }
}

bool ZFraming::ZS_StreamData(const std::uint8_t* buf, int length, int end) {
    if (end != ZCRCG) {
        ZS_SendData(buf, length, end);
        return true;
    }
    stageData(buf, length, end);
    // At most about a second of the line waits (10 bits a byte), so that a slow line hears
    // an interruption as soon as before.
    const std::size_t chunk = std::min<std::size_t>(kStreamChunk, port_.actSpeed() / 10);
    if (staged_ < chunk) return false;
    flushStage();
    return true;
}

void ZFraming::ZS_SpecialSendData(const std::uint8_t* buf, int length, int end) {
    Z_Trace("?ZS_SpecialSendData:  send %d bytes, frame %d (%s)", length, end, frameName(end));
    int start = 0;
    int plus = 0;
    for (int i = 0; i < length; ++i) {
        std::uint8_t c = buf[i];
        if (c == '+' || c == 0xAB) {
            ++plus;
            continue;
        }
        if ((c == 'A' || c == 'a' || c == 0xC1 || c == 0xE1) && plus >= 3) {
            ZS_SendData(buf + start, i - start, ZCRCG);
            start = i;
        }
        plus = 0;
    }
    ZS_SendData(buf + start, length - start, end);
}

// ---- headers ----

int ZFraming::readBinaryHeader(std::uint8_t* h) {
    int c = Z_ReadEscaped();
    if (c < 0 || c > 255) return c;
    rxType = c;
    std::uint16_t crc = crc16Step(0, static_cast<std::uint8_t>(c));
    for (int i = 0; i < 4; ++i) {
        int b = Z_ReadEscaped();
        if (b < 0 || b > 255) return b;
        h[i] = static_cast<std::uint8_t>(b);
        crc = crc16Step(crc, h[i]);
    }
    for (int i = 0; i < 2; ++i) {
        int b = Z_ReadEscaped();
        if (b < 0 || b > 255) return b;
        crc = crc16Step(crc, static_cast<std::uint8_t>(b));
    }
    if (crc != 0) {
        Z_Trace("%s", "Ошибка контрольной суммы заголовка"_cp);
        return ZERROR;
    }
    Z_Trace("?_Z_GetBinaryHeader: %s", frameName(rxType));
    return rxType;
}

int ZFraming::read32BinaryHeader(std::uint8_t* h) {
    int c = Z_ReadEscaped();
    if (c < 0 || c > 255) return c;
    rxType = c;
    std::uint32_t crc = updC32(c, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
        int b = Z_ReadEscaped();
        if (b < 0 || b > 255) return b;
        h[i] = static_cast<std::uint8_t>(b);
        crc = updC32(b, crc);
    }
    for (int i = 0; i < 4; ++i) {
        int b = Z_ReadEscaped();
        if (b < 0 || b > 255) return b;
        crc = updC32(b, crc);
    }
    if (crc != 0xDEBB20E3u) {
        Z_Trace("%s", "Ошибка контрольной суммы заголовка"_cp);
        return ZERROR;
    }
    Z_Trace("?_Z_32GetBinaryHeader: %s", frameName(rxType));
    return rxType;
}

int ZFraming::readHexHeader(std::uint8_t* h) {
    int c = Z_GetHexByte();
    if (c < 0) return c;
    rxType = c;
    std::uint16_t crc = crc16Step(0, static_cast<std::uint8_t>(c));
    for (int i = 0; i < 4; ++i) {
        int b = Z_GetHexByte();
        if (b < 0) return b;
        h[i] = static_cast<std::uint8_t>(b);
        crc = crc16Step(crc, h[i]);
    }
    for (int i = 0; i < 2; ++i) {
        int b = Z_GetHexByte();
        if (b < 0) return b;
        crc = crc16Step(crc, static_cast<std::uint8_t>(b));
    }
    if (crc != 0) {
        Z_Trace("%s", "Ошибка контрольной суммы заголовка"_cp);
        return ZERROR;
    }
    // CR LF and, but for ZFIN and ZACK, XON: waiting for an XON those two never carry would
    // hold every answer to them (the end of a session, each acknowledged window) 10 ms.
    int e = Z_GetByte(1);
    if (e == '\r') {
        Z_GetByte(1);
        if (rxType != ZFIN && rxType != ZACK) Z_GetByte(1);
    }
    Z_Trace("?_Z_GetHexHeader: %s", frameName(rxType));
    return rxType;
}

int ZFraming::Z_GetHeader(std::uint8_t* h) {
    enum class St { Start, Pad, Dle, Cancel, Garbage };
    int cancels = 5;
    Timer garbage(task_.clock());
    garbage.startTimer(static_cast<std::uint64_t>(kGarbageSeconds) * 1000);
    St st = St::Start;
    int c = 0;
    int result = ZERROR;
    bool done = false;
    while (!done) {
        switch (st) {
        case St::Start:
            rxFrameKind = 0;
            rxType = 0;
            c = Z_Read7();
            if (c == ZTIMEOUT || c == RCDO) {
                result = c;
                done = true;
            } else if (c == CAN) {
                st = St::Cancel;
            } else if (c == ZPAD) {
                st = St::Pad;
            } else {
                st = St::Garbage;
            }
            break;
        case St::Pad:
            cancels = 5;
            c = Z_Read7();
            if (c == ZTIMEOUT || c == RCDO) {
                result = c;
                done = true;
            } else if (c == ZDLE) {
                st = St::Dle;
            } else if (c != ZPAD) {
                st = St::Garbage;
            }
            break;
        case St::Dle:
            c = Z_Read7();
            if (c == ZTIMEOUT || c == RCDO) {
                result = c;
                done = true;
            } else if (c == CAN) {
                st = St::Cancel;
            } else if (c == ZBIN || c == ZHEX || c == ZBIN32) {
                rxFrameKind = c;
                result = c == ZBIN   ? readBinaryHeader(h)
                         : c == ZHEX ? readHexHeader(h)
                                     : read32BinaryHeader(h);
                rxPos = Z_HeaderLong(h);
                // A subpacket end inside a header body is a garbled header, not a frame type.
                if (result == GOTCAN)
                    result = ZCAN;
                else if (result > 255)
                    result = ZERROR;
                done = true;
            } else {
                st = St::Garbage;
            }
            break;
        case St::Cancel:
            if (--cancels <= 0) {
                result = ZCAN;
                done = true;
                break;
            }
            c = Z_GetByte(1);
            if (c == RCDO) {
                result = c;
                done = true;
            } else if (c == ZTIMEOUT) {
                st = St::Start;
            } else if (c == CAN) {
                if (--cancels <= 0) {
                    result = ZCAN;
                    done = true;
                } else {
                    st = St::Start;
                }
            } else if (c == ZCRCW) {
                result = ZERROR;
                done = true;
            } else {
                st = St::Garbage;
            }
            break;
        case St::Garbage:
            if (garbage.isTimeOut()) {
                Z_Trace("%s", "Таймаут чтения заголовка"_cp);
                result = ZERROR;
                done = true;
                break;
            }
            if (c != CAN) cancels = 5;
            st = St::Start;
            break;
        }
    }
    Z_Trace("?Z_GetHeader: %s", frameName(result));
    return result;
}

int ZFraming::RZ_ReadData(std::uint8_t* buf, int length) {
    const bool crc32 = rxFrameKind == ZBIN32;
    buf[0] = buf[1] = 0;
    rxCount = 0;
    int stored = 0;
    int c;
    // At most length + 1 bytes are stored; the byte after that is the error below.
    const std::size_t limit = static_cast<std::size_t>(length) + 1;
    const Clock& clock = task_.clock();
    std::uint64_t checkAt = clock.ms() + 1000;
    for (;;) {
        if (readLimit && clock.ms() >= checkAt) {
            checkAt = clock.ms() + 1000;
            rxCount = stored; // what the subpacket has brought so far
            if (readLimit()) return ZSTOP;
        }
        // The common case in bulk: runs of plain bytes and plain escapes already in the
        // port's buffer. A subpacket end, a cancel, a bad escape or a ZDLE as the last byte
        // held is left to the byte reader below.
        const std::uint8_t* held = nullptr;
        const std::size_t avail = port_.peekBuffered(held);
        const std::size_t used = avail ? takeHeld(held, avail, buf, stored, limit) : 0;
        if (used > 0) port_.skipBuffered(used);
        // One byte as it comes: a ZDLE sequence, a refill, the overflow check.
        c = port_.getByte();
        if (c < 0 || c == ZDLE) {
            if (c < 0) c = Z_GetByte(rxTimeout);
            if (c == ZDLE) c = readAfterZdle();
        }
        if (c < 0 || c > 255) break;
        if (stored > length) {
            Z_Trace(CP_FMT("Слишком длинный пакет данных, %d", static_cast<int>(rxPos)));
            return ZERROR;
        }
        buf[stored++] = static_cast<std::uint8_t>(c);
    }
    if (c & GOTOR && c != GOTCAN && c > 0) {
        const int end = c & 0xFF;
        const int nCrc = crc32 ? 4 : 2;
        std::uint8_t tail[4];
        int bad = 0;
        for (int i = 0; i < nCrc; ++i) {
            int b = Z_ReadEscaped();
            if (b < 0 || b > 255) {
                bad = b;
                break;
            }
            tail[i] = static_cast<std::uint8_t>(b);
        }
        if (bad == 0) {
            bool ok;
            if (crc32) {
                std::uint32_t crc = crc32Block(0xFFFFFFFFu, buf, static_cast<std::size_t>(stored));
                crc = updC32(end, crc);
                for (int i = 0; i < 4; ++i)
                    crc = updC32(tail[i], crc);
                ok = crc == 0xDEBB20E3u;
            } else {
                std::uint16_t crc = crc16Block(0, buf, static_cast<std::size_t>(stored));
                crc = crc16Step(crc, static_cast<std::uint8_t>(end));
                crc = crc16Step(crc, tail[0]);
                crc = crc16Step(crc, tail[1]);
                ok = crc == 0;
            }
            if (!ok) {
                Z_Trace(CP_FMT("Ошибка контрольной суммы данных, %d", static_cast<int>(rxPos)));
                return ZERROR;
            }
            rxCount = stored;
            return c;
        }
        c = bad;
    }
    switch (c) {
    case GOTCAN:
        Z_Trace("%s", "Прием прерван"_cp);
        return ZCAN;
    case ZTIMEOUT:
        Z_Trace("%s", "Таймаут приема"_cp);
        return ZTIMEOUT;
    case RCDO:
        Z_Trace("%s", "Пропала несущая"_cp);
        port_.purgeInput();
        return RCDO;
    default:
        Z_Trace("%s", "Дикие дебри из модема"_cp);
        port_.purgeInput();
        return c;
    }
}

// ---- line control ----

void ZFraming::sendBreak() {
    port_.setBreak(true);
    task_.clock().sleep(1000);
    port_.setBreak(false);
}

void ZFraming::Z_PutString(const std::uint8_t* s) {
    for (; *s; ++s) {
        if (*s == 0xDD) {
            if (options_.Break) {
                Z_Trace("?Z_PutString: Send break");
                sendBreak();
            } else {
                Z_Trace("?Z_PutString: No send break - break disabled");
            }
        } else if (*s == 0xDE) {
            Z_Trace("?Z_PutString: 2sec pause");
            Timer t(task_.clock());
            t.startTimer(2000);
            while (!t.isTimeOut() && !inputWaiting())
                task_.clock().sleep(10);
        } else {
            directPut(*s);
        }
    }
    Z_UncorkTransmitter();
}

int ZFraming::Z_UncorkTransmitter() {
    if (port_.outputEmpty() || !port_.carrier()) return 0;
    Timer t(task_.clock());
    t.startTimer(static_cast<std::uint64_t>(rxTimeout) * 10);
    for (int round = 0; !t.isTimeOut() && !port_.outputEmpty() && port_.carrier();)
        drainPause(round);
    if (t.isTimeOut()) Z_Trace("?Z_UncorkTransmitter: TIMEOUT");
    if (!port_.outputEmpty()) Z_Trace("?Z_UncorkTransmitter: Out not empty");
    if (!port_.carrier()) Z_Trace("?Z_UncorkTransmitter: DCD low");
    return 0;
}

void ZFraming::purgeOutputWithBreak() {
    staged_ = 0;
    port_.purgeOutput();
    if (port_.carrier() && options_.Break) sendBreak();
}

void ZFraming::Z_SendCancel() {
    Z_Trace("?Send CAN");
    purgeOutputWithBreak();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i)
            directPut(CAN);
        for (int i = 0; i < 10; ++i)
            directPut(0x08);
    }
    port_.purgeInput();
}

int ZFraming::Z_KeyCheck(int mode) {
    int k = view_.keyCheck(mode);
    if (k == 27) {
        Z_Trace("?ESC detected");
        if (mode == 1 && !options_.terminalMode) {
            session_.hangUp();
        } else {
            Timer t(task_.clock());
            t.startTimer(static_cast<std::uint64_t>(rxTimeout / 10 > 0 ? rxTimeout / 10 : 1));
            while (!t.isTimeOut() && !port_.outputEmpty() && port_.carrier()) {
                purgeOutputWithBreak();
                port_.purgeInput();
            }
        }
        return 27;
    }
    if (k == 's' && mode == 2) {
        Z_Trace("?Keyboard SKIP detected");
        return 's';
    }
    return 0;
}

int ZFraming::Z_ComputeTimeout() {
    std::uint32_t speed = port_.actSpeed();
    long t = -1;
    for (const auto& [s, v] : options_.ZTimeOut)
        if (s == speed) t = static_cast<long>(v) * 100;
    if (t < 0) t = speed ? static_cast<long>(options_.ZBaseTimeOut) * 30000 / speed : 200;
    if (t < 200) t = 200;
    rxTimeout = static_cast<int>(t);
    return rxTimeout;
}

} // namespace kolok
