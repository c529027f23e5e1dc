// Ports for transfer tests: a scripted port (fixed input, recorded output, carrier gone when
// the input is used up) and a connected pair over memory with fault injection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "line/port.h"
#include "platform/clock.h"
#include "platform/cp866.h"

namespace kolok::test {

class ScriptPort : public Port {
  public:
    explicit ScriptPort(std::vector<std::uint8_t> input = {}, std::uint32_t speed = 115200)
        : in_(input.begin(), input.end()), speed_(speed) {}
    void feed(const std::vector<std::uint8_t>& b) { in_.insert(in_.end(), b.begin(), b.end()); }
    std::vector<std::uint8_t> out;
    bool carrierUp = true;

    int getByte() override {
        if (in_.empty()) return -1;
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
    int putByte(bool, std::uint8_t c) override {
        out.push_back(c);
        return 0;
    }
    int putBuffered(std::uint8_t c) override {
        out.push_back(c);
        return 1;
    }
    int flushBuffered() override { return 0; }
    int sendBlock(std::uint32_t, std::size_t n, const std::uint8_t* d) override {
        out.insert(out.end(), d, d + n);
        return 0;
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

// Faults applied to the bytes of one direction as they are written.
struct LineFaults {
    double bitErrorRate = 0; // probability per bit
    double dropRate = 0;     // probability per byte
    long burstEvery = 0;     // a burst of random bytes after every so many bytes
    int burstLength = 0;
    long stallAt = -1;       // after so many bytes the line stops delivering ...
    int stallMs = 0;         // ... for this long
    long carrierDropAt = -1; // after so many bytes the carrier goes down for good
    unsigned seed = 1;
};

class MemoryLinePair {
  public:
    static constexpr std::size_t kCapacity = 64 * 1024; // bytes in flight per direction

    class End : public Port {
      public:
        End(MemoryLinePair& pair, int side) : pair_(pair), side_(side) {}
        int getByte() override {
            if (pos_ < local_.size()) return local_[pos_++];
            local_.clear();
            pos_ = 0;
            pair_.take(1 - side_, local_, 2);
            if (local_.empty()) return -1;
            return local_[pos_++];
        }
        bool hasByte() override {
            if (pos_ < local_.size()) return true;
            local_.clear();
            pos_ = 0;
            pair_.take(1 - side_, local_, 0);
            return !local_.empty();
        }
        long inputCount() override { return static_cast<long>(local_.size() - pos_); }
        void purgeInput() override {
            local_.clear();
            pos_ = 0;
            pair_.clear(1 - side_);
        }
        long writeBlock(const std::uint8_t* d, std::size_t n) override {
            return pair_.put(side_, d, n) ? static_cast<long>(n) : -1;
        }
        int putByte(bool, std::uint8_t c) override { return pair_.put(side_, &c, 1) ? 0 : 1; }
        int putBuffered(std::uint8_t c) override {
            staged_.push_back(c);
            return 1;
        }
        int flushBuffered() override {
            bool ok = pair_.put(side_, staged_.data(), staged_.size());
            staged_.clear();
            return ok ? 0 : 1;
        }
        int sendBlock(std::uint32_t, std::size_t n, const std::uint8_t* d) override {
            return pair_.put(side_, d, n) ? 0 : 3;
        }
        bool outputEmpty() override { return pair_.empty(side_); }
        void purgeOutput() override { pair_.clear(side_); }
        bool carrier() override { return pair_.carrier(); }
        bool waitCarrier() override { return pair_.carrier(); }
        void setDtr(bool on) override {
            if (!on) pair_.dropCarrier();
        }
        void setRts(bool) override {}
        void setBreak(bool) override {}
        std::uint32_t actSpeed() const override { return pair_.speed; }
        bool hardFlow() const override { return false; }

      private:
        MemoryLinePair& pair_;
        int side_;
        std::vector<std::uint8_t> local_;
        std::size_t pos_ = 0;
        std::vector<std::uint8_t> staged_;
    };

    MemoryLinePair() : a(*this, 0), b(*this, 1) {}
    End a, b;
    std::uint32_t speed = 115200;
    LineFaults faults[2]; // per writing side

    void dropCarrier() {
        std::lock_guard<std::mutex> g(m_);
        up_ = false;
        cv_.notify_all();
    }
    long written(int side) {
        std::lock_guard<std::mutex> g(m_);
        return dir_[side].written;
    }

  private:
    struct Dir {
        std::deque<std::uint8_t> q;
        long written = 0;
        std::uint64_t stallUntil = 0;
        std::mt19937 rng{1};
        bool seeded = false;
    };

    bool put(int side, const std::uint8_t* d, std::size_t n) {
        std::unique_lock<std::mutex> g(m_);
        Dir& dir = dir_[side];
        LineFaults& f = faults[side];
        if (!dir.seeded) {
            dir.rng.seed(f.seed + static_cast<unsigned>(side));
            dir.seeded = true;
        }
        std::uniform_real_distribution<double> u(0, 1);
        for (std::size_t i = 0; i < n; ++i) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (!cv_.wait_until(g, deadline, [&] { return !up_ || dir.q.size() < kCapacity; }))
                return false;
            if (!up_) return false;
            if (f.carrierDropAt >= 0 && dir.written >= f.carrierDropAt) {
                up_ = false;
                cv_.notify_all();
                return false;
            }
            ++dir.written;
            if (f.stallAt >= 0 && dir.written == f.stallAt)
                dir.stallUntil = monotonicMs() + static_cast<std::uint64_t>(f.stallMs);
            if (f.burstEvery > 0 && dir.written % f.burstEvery == 0)
                for (int k = 0; k < f.burstLength; ++k)
                    dir.q.push_back(static_cast<std::uint8_t>(dir.rng()));
            if (f.dropRate > 0 && u(dir.rng) < f.dropRate) continue;
            std::uint8_t c = d[i];
            if (f.bitErrorRate > 0)
                for (int bit = 0; bit < 8; ++bit)
                    if (u(dir.rng) < f.bitErrorRate) c ^= static_cast<std::uint8_t>(1 << bit);
            dir.q.push_back(c);
        }
        cv_.notify_all();
        return true;
    }

    // Moves what has arrived from side's direction into out, waiting up to waitMs for a byte.
    void take(int side, std::vector<std::uint8_t>& out, int waitMs) {
        std::unique_lock<std::mutex> g(m_);
        Dir& dir = dir_[side];
        auto ready = [&] { return !dir.q.empty() && monotonicMs() >= dir.stallUntil; };
        if (!ready() && waitMs > 0) cv_.wait_for(g, std::chrono::milliseconds(waitMs), ready);
        if (!ready()) return;
        std::size_t n = dir.q.size() < 16384 ? dir.q.size() : 16384;
        out.assign(dir.q.begin(), dir.q.begin() + static_cast<long>(n));
        dir.q.erase(dir.q.begin(), dir.q.begin() + static_cast<long>(n));
        cv_.notify_all();
    }
    bool empty(int side) {
        std::lock_guard<std::mutex> g(m_);
        return dir_[side].q.empty() || !up_;
    }
    void clear(int side) {
        std::lock_guard<std::mutex> g(m_);
        dir_[side].q.clear();
        cv_.notify_all();
    }
    bool carrier() {
        std::lock_guard<std::mutex> g(m_);
        return up_;
    }

    std::mutex m_;
    std::condition_variable cv_;
    Dir dir_[2];
    bool up_ = true;
};

// A log that keeps its lines (thread-safe).
class RecordingLog : public Log {
  public:
    int post(std::string line) override {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(std::move(line));
        return 0;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_)
            s += utf8FromCp866(l) + "\n";
        return s;
    }

  private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

} // namespace kolok::test
