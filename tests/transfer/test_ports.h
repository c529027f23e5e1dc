// Ports for transfer tests: a scripted port (fixed input, recorded output, carrier gone when
// the input is used up), and a log that keeps its lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"

namespace kolok::test {

class ScriptPort : public Port {
  public:
    explicit ScriptPort(std::vector<std::uint8_t> input = {}, std::uint32_t speed = 115200)
        : in_(input.begin(), input.end()), speed_(speed) {}
    void feed(const std::vector<std::uint8_t>& b) { in_.insert(in_.end(), b.begin(), b.end()); }
    std::vector<std::uint8_t> out;
    bool carrierUp = true;

    int getByte() override {
        if (in_.empty()) return kNoByte;
        int c = in_.front();
        in_.pop_front();
        return c;
    }
    bool hasByte() override { return !in_.empty(); }
    long inputCount() override { return static_cast<long>(in_.size()); }
    void purgeInput() override { in_.clear(); }
    long writeBlock(const std::uint8_t* d, std::size_t n) override {
        out.insert(out.end(), d, d + n);
        return static_cast<long>(n);
    }
    PutResult putByte(bool, std::uint8_t c) override {
        out.push_back(c);
        return PutResult::Sent;
    }
    StageResult putBuffered(std::uint8_t c) override {
        out.push_back(c);
        return StageResult::Stored;
    }
    PutResult flushBuffered() override { return PutResult::Sent; }
    SendResult sendBlock(std::uint32_t, std::size_t n, const std::uint8_t* d) override {
        out.insert(out.end(), d, d + n);
        return SendResult::Sent;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override { return carrierUp && !in_.empty(); }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return speed_; }
    bool hardFlow() const override { return false; }

  private:
    std::deque<std::uint8_t> in_;
    std::uint32_t speed_;
};

// The scripted input handed out as a line's receive buffer does: each device read brings the
// next `chunk` bytes, which are held and can be taken in bulk (peekBuffered/skipBuffered).
// The carrier goes when the input is used up, as with ScriptPort, so both read the same.
class HeldScriptPort : public ScriptPort {
  public:
    HeldScriptPort(std::vector<std::uint8_t> input, std::size_t chunk)
        : data_(std::move(input)), chunk_(chunk ? chunk : 1) {}
    int getByte() override {
        if (pos_ == fill_) fill_ = std::min(data_.size(), fill_ + chunk_);
        if (pos_ == fill_) return kNoByte;
        return data_[pos_++];
    }
    bool hasByte() override { return pos_ < data_.size(); }
    long inputCount() override { return static_cast<long>(data_.size() - fill_); }
    void purgeInput() override { pos_ = fill_ = data_.size(); }
    std::size_t peekBuffered(const std::uint8_t*& data) override {
        data = data_.data() + pos_;
        return fill_ - pos_;
    }
    void skipBuffered(std::size_t n) override { pos_ += std::min(n, fill_ - pos_); }
    bool carrier() override { return carrierUp && pos_ < data_.size(); }
    bool waitCarrier() override { return carrier(); }
    std::size_t remaining() const { return data_.size() - pos_; } // bytes not yet taken

  private:
    std::vector<std::uint8_t> data_;
    std::size_t chunk_;
    std::size_t pos_ = 0, fill_ = 0;
};

} // namespace kolok::test
