// The byte layer of Zmodem, ZedZap and DirZap: frame types, hex and binary headers with CRC-16
// or CRC-32, data subpackets, ZDLE escaping per variant, timed reads with carrier supervision,
// the cancel sequence, attention strings, the operator's key check, the receive time-out and
// the trace writer. One instance per transfer line; the sender and the receiver share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "core/port.h"
#include "transfer/zmodem_options.h"
#include "ui/transfer_view.h"

namespace kolok {

// Frame types.
enum : int {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19,
};

// Line characters and pseudo-results.
enum : int {
    ZPAD = '*',
    ZDLE = 0x18,
    ZDLEE = ZDLE ^ 0x40,
    ZBIN = 'A',
    ZHEX = 'B',
    ZBIN32 = 'C',
    ZCRCE = 'h',
    ZCRCG = 'i',
    ZCRCQ = 'j',
    ZCRCW = 'k',
    ZRUB0 = 'l',
    ZRUB1 = 'm',
    GOTOR = 0x100,
    GOTCAN = GOTOR | 0x18,
    GOTCRCE = GOTOR | ZCRCE,
    GOTCRCG = GOTOR | ZCRCG,
    GOTCRCQ = GOTOR | ZCRCQ,
    GOTCRCW = GOTOR | ZCRCW,
    ZERROR = -1, // "ERROR"
    ZTIMEOUT = -2,
    RCDO = -3,
    FUBAR = -4,
    ZSTOP = -5, // "STOP": the read was stopped by readLimit
};

// Header flag bits.
enum : int { CANFDX = 0x01, CANOVIO = 0x02, CANFC32 = 0x20, ZCNL = 2 };
// Header byte positions.
enum : int { ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3, ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0 };

// Variants.
enum : int { kZmodem = 0, kZedZap = 1, kDirZap = 2 };

const char* variantName(int variant); // "Zmodem", "ZedZap", "DirZap", "???"
const char* frameName(int type);      // trace names; "Unknown: %d" otherwise

// What a waiting state does with what arrives: a table of rows, one per frame type received or
// per way the wait ended (ZTIMEOUT; RCDO, the carrier lost; ZCAN, cancelled; ZERROR, a bad CRC
// or garbage). A type the state does not name is looked up in the table of what every state of
// the side does (common), then takes the state's `otherwise` row. text: the state's log text or
// reason for that row, if it has one.
template <class Action> struct ZReply {
    int type;
    Action action;
    const char* text = nullptr;
};

template <class Action> class ZReplies {
  public:
    template <std::size_t N>
    constexpr ZReplies(const ZReply<Action> (&rows)[N], ZReply<Action> otherwise,
                       const ZReplies* common = nullptr)
        : rows_(rows), count_(N), otherwise_(otherwise), common_(common) {}
    constexpr const ZReply<Action>* find(int type) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (rows_[i].type == type) return &rows_[i];
        return common_ ? common_->find(type) : nullptr;
    }
    constexpr const ZReply<Action>& of(int type) const {
        const ZReply<Action>* r = find(type);
        return r ? *r : otherwise_;
    }

  private:
    const ZReply<Action>* rows_;
    std::size_t count_;
    ZReply<Action> otherwise_;
    const ZReplies* common_;
};

// What one wait brought: the header's type (or the wait's outcome) and the state's row for it.
template <class Action> struct ZAwaited {
    int type;
    const ZReply<Action>& row;
    Action action() const { return row.action; }
};

// Named limits of outside input.
inline constexpr std::size_t kMaxBlock = 8192; // data bytes of one subpacket
inline constexpr std::size_t kBufferSize = kMaxBlock + 128;
inline constexpr int kGarbageSeconds = 10;      // header search without a header
inline constexpr std::size_t kTraceLimit = 511; // a trace line is cut here
inline constexpr int kShortWait = 100;          // hundredths: shorter reads wait on the input count
inline constexpr std::uint64_t kStallMs = 60000;       // output without progress: the line is lost
inline constexpr std::size_t kStreamChunk = kMaxBlock; // streamed subpackets gathered per write
inline constexpr int kQuickDrainLooks = 32; // looks at a draining output before 2 ms pauses

class ZFraming {
  public:
    ZFraming(Port& port, Log& log, const ZmodemOptions& options, const MTask& task,
             TransferView& view = headlessTransferView(),
             TransferSession& session = noSessionLimit());

    // Trace writer: a format starting with '?' is written only with ZDebug.
    void Z_Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool tracing() const { return options_.ZDebug; }

    int Z_GetByte(int hundredths);
    int Z_Read7();
    int Z_ReadEscaped();
    int Z_GetHexByte();
    void Z_SendEscaped(int c);
    void Z_PutHexByte(int c);
    void Z_SetHeaderLong(std::int32_t value);
    static std::int32_t Z_HeaderLong(const std::uint8_t* header);
    void Z_SendHexHeader(int type, const std::uint8_t* header);
    void Z_SendBinaryHeader(int type, const std::uint8_t* header);
    void ZS_SendData(const std::uint8_t* buffer, int length, int end);
    // A data subpacket of a stream: one ended by ZCRCG waits in the stage until kStreamChunk
    // bytes (at most a second of the line) have gathered, so that short subpackets leave in
    // large writes; any other end is sent at once, as by ZS_SendData. True when the stage
    // went out: the receiver's interruptions are looked for then.
    bool ZS_StreamData(const std::uint8_t* buffer, int length, int end);
    // The stream broken off: what waits in the stage is never sent.
    void dropStaged() { staged_ = 0; }
    void ZS_SpecialSendData(const std::uint8_t* buffer, int length, int end);
    int Z_GetHeader(std::uint8_t* header);
    // The header wait of every waiting state: the next header into rxHdr (and rxPos), or how
    // the wait ended, with what the state's table does with it.
    template <class Action> ZAwaited<Action> Z_AwaitReply(const ZReplies<Action>& replies) {
        const int c = Z_GetHeader(rxHdr);
        return {c, replies.of(c)};
    }
    int RZ_ReadData(std::uint8_t* buffer, int length);
    // Asked about once a second while RZ_ReadData waits for the rest of a subpacket: true
    // stops the read with ZSTOP (a sender dribbling one long subpacket must not outlast the
    // transfer's limits).
    std::function<bool()> readLimit;
    void Z_PutString(const std::uint8_t* text);
    int Z_UncorkTransmitter();
    void Z_SendCancel();
    int Z_KeyCheck(int mode);
    int Z_ComputeTimeout();

    // Purge output; with carrier and breaks enabled a 1-second break first (cancel rule).
    void purgeOutputWithBreak();

    // Shared state.
    std::uint8_t txHdr[4] = {0, 0, 0, 0};
    std::uint8_t rxHdr[4] = {0, 0, 0, 0};
    std::int32_t rxPos = 0;   // value of the last header received
    int rxFrameKind = 0;      // 0, 'A', 'B' or 'C'
    int rxType = 0;           // type of the last header decoded
    int rxTimeout = 200;      // hundredths of a second
    bool txCrc32Wish = false; // receiver can check CRC-32
    bool txCrc32 = false;     // latched at each binary header
    int lastSent = 0;         // for the CR-after-'@' rule
    int variant = kZmodem;
    int rxCount = 0;                  // bytes stored by the last RZ_ReadData (so far, in readLimit)
    std::vector<std::uint8_t> buffer; // the transfer buffer (kBufferSize)

    Port& port() { return port_; }
    Log& log() { return log_; }
    const ZmodemOptions& options() const { return options_; }
    const MTask& task() const { return task_; }
    TransferView& view() { return view_; }
    TransferSession& session() { return session_; }
    void setVariant(int v);
    void yield() const { task_.yield(); }
    // Input has arrived and can be read now; asks the device's count and never waits.
    bool inputWaiting() { return port_.inputCount() > 0; }
    // Waits up to ms for the output to drain or the carrier to go; true when drained.
    bool drainOutput(std::uint64_t ms);
    // Waits until the output has drained; false when the carrier went (output purged) or the
    // line stalled.
    bool waitDrained();
    // The line took nothing for kStallMs while the carrier stayed: from then on every read
    // gives RCDO and nothing more is sent, as after a lost carrier. A new batch clears it.
    bool lineStalled() const { return stalled_; }
    void clearStall() { stalled_ = false; }

  private:
    int readBinaryHeader(std::uint8_t* header);
    int read32BinaryHeader(std::uint8_t* header);
    int readHexHeader(std::uint8_t* header);
    void Z_32SendBinaryHeader(int type, const std::uint8_t* header);
    void ZS_32SendData(const std::uint8_t* buffer, int length, int end);
    void stageData(const std::uint8_t* buffer, int length, int end); // a subpacket, staged
    void reserveStage(std::size_t more);
    void stage(std::uint8_t b);
    void stageEscaped(std::uint8_t b);
    void stageEscapedBlock(const std::uint8_t* data, int length);
    int readAfterZdle(); // the byte after a ZDLE, as Z_ReadEscaped returns it
    void flushStage();
    void directPut(std::uint8_t b);
    void markStalled();
    void drainPause(int& round) const; // one turn of a wait for the output to drain
    void sendBreak();

    Port& port_;
    Log& log_;
    const ZmodemOptions& options_;
    const MTask& task_;
    TransferView& view_;
    TransferSession& session_;
    std::uint8_t escape_[256] = {}; // 0 plain, 1 always, 2 after '@'
    std::vector<std::uint8_t> out_; // staged output: the first staged_ bytes
    std::size_t staged_ = 0;
    bool stalled_ = false;
};

} // namespace kolok
