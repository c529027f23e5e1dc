// Test helpers of the EMSI tests: a recording log and an in-memory line pair whose ends are
// Ports, with a filter per direction to damage or drop what one side sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"

namespace kolok::test {

// One direction of the line.
struct Wire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::uint8_t> bytes;
    std::string history; // everything that went through, for the checks
    // Applied to each block before it goes on the wire (may damage or drop it).
    std::function<std::string(const std::string&)> filter;
};

struct LineState {
    std::mutex m;
    bool carrier = true;
};

class TestPort : public Port {
  public:
    TestPort(std::shared_ptr<Wire> in, std::shared_ptr<Wire> out, std::shared_ptr<LineState> s)
        : in_(std::move(in)), out_(std::move(out)), state_(std::move(s)) {}

    int getByte() override {
        std::unique_lock<std::mutex> g(in_->m);
        if (in_->bytes.empty() && clock) {
            clock->sleep(kReadWaitMs);
            return kNoByte;
        }
        if (in_->bytes.empty()) in_->cv.wait_for(g, std::chrono::milliseconds(kReadWaitMs));
        if (in_->bytes.empty()) return kNoByte;
        int c = in_->bytes.front();
        in_->bytes.pop_front();
        return c;
    }
    bool hasByte() override {
        std::lock_guard<std::mutex> g(in_->m);
        return !in_->bytes.empty();
    }
    long inputCount() override {
        std::lock_guard<std::mutex> g(in_->m);
        return static_cast<long>(in_->bytes.size());
    }
    void purgeInput() override {
        std::lock_guard<std::mutex> g(in_->m);
        in_->bytes.clear();
    }
    long writeBlock(const std::uint8_t* data, std::size_t length) override {
        send(std::string(reinterpret_cast<const char*>(data), length));
        return static_cast<long>(length);
    }
    PutResult putByte(bool, std::uint8_t ch) override {
        send(std::string(1, static_cast<char>(ch)));
        return PutResult::Sent;
    }
    StageResult putBuffered(std::uint8_t ch) override {
        return putByte(false, ch) == PutResult::Sent ? StageResult::Stored
                                                     : StageResult::FlushFailed;
    }
    PutResult flushBuffered() override { return PutResult::Sent; }
    SendResult sendBlock(std::uint32_t, std::size_t length, const std::uint8_t* data) override {
        if (!carrier()) return SendResult::CarrierLost;
        send(std::string(reinterpret_cast<const char*>(data), length));
        return SendResult::Sent;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override {
        std::lock_guard<std::mutex> g(state_->m);
        return state_->carrier;
    }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool on) override {
        if (!on) dropCarrier();
    }
    void setRts(bool) override {}
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return speed; }
    bool hardFlow() const override { return hardware; }

    void dropCarrier() {
        std::lock_guard<std::mutex> g(state_->m);
        state_->carrier = false;
    }
    // Bytes this end sent (after the filter).
    std::string sent() {
        std::lock_guard<std::mutex> g(out_->m);
        return out_->history;
    }
    // Puts bytes into this end's input as if the other end had sent them.
    void inject(const std::string& s) {
        std::lock_guard<std::mutex> g(in_->m);
        in_->bytes.insert(in_->bytes.end(), s.begin(), s.end());
        in_->history += s;
        in_->cv.notify_all();
    }

    std::uint32_t speed = 33600;
    bool hardware = false;
    // When set, a read of a silent line lets this clock move instead of waiting in real time.
    const Clock* clock = nullptr;
    static constexpr int kReadWaitMs = 10;

  private:
    void send(std::string s) {
        std::lock_guard<std::mutex> g(out_->m);
        if (out_->filter) s = out_->filter(s);
        out_->bytes.insert(out_->bytes.end(), s.begin(), s.end());
        out_->history += s;
        out_->cv.notify_all();
    }
    std::shared_ptr<Wire> in_, out_;
    std::shared_ptr<LineState> state_;
};

// Two connected ends: what a sends, b receives, and back.
struct TestLine {
    std::shared_ptr<Wire> ab = std::make_shared<Wire>(), ba = std::make_shared<Wire>();
    std::shared_ptr<LineState> state = std::make_shared<LineState>();
    TestPort a{ba, ab, state}, b{ab, ba, state};
};

// Counts non-overlapping occurrences.
inline int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos;
         p = hay.find(needle, p + needle.size()))
        ++n;
    return n;
}

} // namespace kolok::test
