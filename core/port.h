// The port operations that protocol code (EMSI, Zmodem, the session) uses. Modem implements
// them over a LineDevice; both ends of a protocol can run in one test over an in-memory line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kolok {

// What getByte returns when nothing arrived.
inline constexpr int kNoByte = -1;

// One byte put, or a staging buffer flushed.
// clang-format off
enum class [[nodiscard]] PutResult { Sent, Failed };
// clang-format on
// A byte taken into the staging buffer, or the flush that would have made room failed.
// clang-format off
enum class [[nodiscard]] StageResult { Stored, FlushFailed };
// clang-format on
// A block sent whole, or stopped by its time limit or by the carrier.
// clang-format off
enum class [[nodiscard]] SendResult { Sent, TimedOut, CarrierLost };
// clang-format on

class Port {
  public:
    virtual ~Port() = default;

    // Receiving.
    virtual int getByte() = 0;  // 0..255, or kNoByte when nothing arrived in one read attempt
    virtual bool hasByte() = 0; // a byte can be taken without waiting; never consumes
    virtual long inputCount() = 0;
    virtual void purgeInput() = 0;
    // Bytes already received and held by the port, without a device read: data points at them
    // and the count is returned (0: nothing held, or the port holds no buffer). They stay valid
    // until the next receiving call; skipBuffered(n) then takes the first n of them, as n
    // getByte calls would.
    virtual std::size_t peekBuffered(const std::uint8_t*& data) {
        data = nullptr;
        return 0;
    }
    virtual void skipBuffered(std::size_t n) { static_cast<void>(n); }

    // Sending.
    virtual long writeBlock(const std::uint8_t* data, std::size_t length) = 0;
    [[nodiscard]] virtual PutResult putByte(bool checkCarrier, std::uint8_t ch) = 0;
    [[nodiscard]] virtual StageResult putBuffered(std::uint8_t ch) = 0;
    [[nodiscard]] virtual PutResult flushBuffered() = 0; // Sent: all staged bytes went out
    [[nodiscard]] virtual SendResult sendBlock(std::uint32_t timeoutMs, std::size_t length,
                                               const std::uint8_t* data) = 0;
    virtual bool outputEmpty() = 0;
    // Bytes the line has not sent yet (a device without a count: 0 or 1 from outputEmpty).
    virtual long outputCount() { return outputEmpty() ? 0 : 1; }
    virtual void purgeOutput() = 0;

    // Signals.
    virtual bool carrier() = 0;
    virtual bool waitCarrier() = 0; // carrier now, or rising within the Monitor grace time
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual void setBreak(bool on) = 0;

    // Line facts the protocols need.
    virtual std::uint32_t actSpeed() const = 0; // connect speed (bit/s)
    virtual bool hardFlow() const = 0;          // hardware flow control configured
};

} // namespace kolok
