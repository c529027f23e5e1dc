// The pieces the session fuzz targets share: a log that keeps nothing, a port that plays the
// input as the remote's stream (the carrier drops when it is used up) and swallows all output,
// and identification systems that count the busy flags they hand out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/port.h"
#include "session/identify.h"

namespace kolok::fuzz {

struct NullLog : Log {
    int post(std::string) override { return 0; }
};

// How the port looks to its user.
struct PortShape {
    std::uint32_t speed = 115200;
    bool hardFlow = false;
    // Hands out buffered input in uneven pieces, as reads would, instead of none.
    bool pieces = false;
    // A block sent after the input is used up finds the carrier lost.
    bool blockNeedsCarrier = false;
};

class InputPort : public Port {
  public:
    InputPort(const std::uint8_t* d, std::size_t n, PortShape shape)
        : data_(d), size_(n), shape_(shape) {}
    int getByte() override { return pos_ < size_ ? data_[pos_++] : kNoByte; }
    bool hasByte() override { return pos_ < size_; }
    long inputCount() override { return static_cast<long>(size_ - pos_); }
    void purgeInput() override { pos_ = size_; }
    std::size_t peekBuffered(const std::uint8_t*& data) override {
        if (!shape_.pieces) return Port::peekBuffered(data);
        data = data_ + pos_;
        return std::min<std::size_t>(size_ - pos_, 1 + pos_ % 61);
    }
    void skipBuffered(std::size_t n) override {
        if (shape_.pieces) pos_ += std::min(n, size_ - pos_);
    }
    long writeBlock(const std::uint8_t*, std::size_t n) override { return static_cast<long>(n); }
    PutResult putByte(bool, std::uint8_t) override { return PutResult::Sent; }
    StageResult putBuffered(std::uint8_t) override { return StageResult::Stored; }
    PutResult flushBuffered() override { return PutResult::Sent; }
    SendResult sendBlock(std::uint32_t, std::size_t, const std::uint8_t*) override {
        return carrier() || !shape_.blockNeedsCarrier ? SendResult::Sent : SendResult::CarrierLost;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override { return pos_ < size_; }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return shape_.speed; }
    bool hardFlow() const override { return shape_.hardFlow; }

  private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
    PortShape shape_;
};

// Counts the busy flags claimed and not yet released. Optionally some addresses are held by
// another line, and some have a password.
struct CountingSystems : IdentSystems {
    int held = 0;
    bool (*heldElsewhere)(const FIDOAddress&) = nullptr;
    const char* (*passwordOf)(const FIDOAddress&) = nullptr; // nullptr: none
    NodePolicy policy;

    BusyClaim claimBusy(FIDOAddress& a) override {
        if (heldElsewhere && heldElsewhere(a)) return BusyClaim::HeldElsewhere;
        ++held;
        a.busyHeld = true;
        return BusyClaim::Claimed;
    }
    void releaseBusy(FIDOAddress& a) override {
        --held;
        a.busyHeld = false;
    }
    void scanEntry(QueueEntry&) override {}
    QueueEntry makeEntry(const FIDOAddress& a) override {
        QueueEntry e{NodeConfig(a, policy)};
        if (const char* p = passwordOf ? passwordOf(a) : nullptr) e.password = p;
        return e;
    }
};

} // namespace kolok::fuzz
