#include "tests/support/memory_line.h"

#include <algorithm>

namespace kolok::test {

namespace {
constexpr auto kReadWait = std::chrono::milliseconds(110);
constexpr auto kWriteWait = std::chrono::milliseconds(10);
} // namespace

class MemoryLine::End : public LineDevice {
  public:
    End(MemoryLine& line, int index) : line_(line), index_(index) {}

    int open() override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].open = true;
        return 0;
    }
    void close() override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].open = false;
        line_.pipes_[0].readable.notify_all();
        line_.pipes_[1].readable.notify_all();
    }
    bool isOpen() const override {
        std::lock_guard lock(line_.mutex_);
        return line_.ends_[index_].open;
    }
    long read(std::uint8_t* buffer, std::size_t size) override {
        return line_.read(index_, buffer, size);
    }
    long write(const std::uint8_t* data, std::size_t size) override {
        return line_.write(index_, data, size);
    }
    LineSignals signals() override {
        std::lock_guard lock(line_.mutex_);
        const EndState& me = line_.ends_[index_];
        LineSignals s;
        s.dcd = line_.carrier_;
        s.cts = line_.ends_[1 - index_].rts;
        s.ri = me.ring;
        s.dtr = me.dtr;
        s.rts = me.rts;
        return s;
    }
    void setDtr(bool on) override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].dtr = on;
        if (!on) line_.carrier_ = false;
    }
    void setRts(bool on) override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].rts = on;
        line_.pipes_[1 - index_].writable.notify_all();
    }
    void setBreak(bool on) override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].brk = on;
    }
    void setFlow(bool hardware, bool on) override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].hardFlow = hardware;
        line_.ends_[index_].hardOn = hardware && on;
    }
    long inputCount() override {
        std::lock_guard lock(line_.mutex_);
        return static_cast<long>(line_.readyCount(line_.pipes_[1 - index_], Clock::now()));
    }
    long outputCount() override {
        std::lock_guard lock(line_.mutex_);
        const Pipe& p = line_.pipes_[index_];
        return static_cast<long>(p.items.size() - line_.readyCount(p, Clock::now()));
    }
    void purgeInput() override {
        std::lock_guard lock(line_.mutex_);
        Pipe& p = line_.pipes_[1 - index_];
        p.items.erase(p.items.begin(),
                      p.items.begin() + static_cast<long>(line_.readyCount(p, Clock::now())));
        p.writable.notify_all();
    }
    void purgeOutput() override {
        std::lock_guard lock(line_.mutex_);
        Pipe& p = line_.pipes_[index_];
        p.items.erase(p.items.begin() + static_cast<long>(line_.readyCount(p, Clock::now())),
                      p.items.end());
        p.writable.notify_all();
    }
    int setBitRate(std::uint32_t bitsPerSecond) override {
        std::lock_guard lock(line_.mutex_);
        line_.ends_[index_].bitRate = bitsPerSecond;
        return 0;
    }
    int descriptor() const override { return -1; }
    std::string name() const override { return index_ == 0 ? "memory:a" : "memory:b"; }

  private:
    MemoryLine& line_;
    int index_;
};

MemoryLine::MemoryLine(std::size_t capacity)
    : capacity_(capacity ? capacity : 1), endA_(std::make_unique<End>(*this, 0)),
      endB_(std::make_unique<End>(*this, 1)) {}

MemoryLine::~MemoryLine() = default;

LineDevice& MemoryLine::a() {
    return *endA_;
}
LineDevice& MemoryLine::b() {
    return *endB_;
}

void MemoryLine::setFaults(Direction d, const LineFaults& faults) {
    std::lock_guard lock(mutex_);
    Pipe& p = pipes_[d];
    p.faults = faults;
    p.rng.seed(faults.seed);
    p.burstLeft = 0;
    p.stalled = false;
}

void MemoryLine::setCarrier(bool up) {
    std::lock_guard lock(mutex_);
    carrier_ = up;
}

bool MemoryLine::carrierUp() const {
    std::lock_guard lock(mutex_);
    return carrier_;
}

void MemoryLine::setPassWithoutCarrier(bool pass) {
    std::lock_guard lock(mutex_);
    passWithoutCarrier_ = pass;
}

void MemoryLine::stall(Direction d, std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    pipes_[d].blockedUntil = Clock::now() + std::chrono::milliseconds(ms);
}

void MemoryLine::setRing(bool atB, bool on) {
    std::lock_guard lock(mutex_);
    ends_[atB ? 1 : 0].ring = on;
}

LineCounters MemoryLine::counters(Direction d) const {
    std::lock_guard lock(mutex_);
    return pipes_[d].counters;
}

LineSignals MemoryLine::signalsOf(Direction from) const {
    std::lock_guard lock(mutex_);
    LineSignals s;
    s.dcd = carrier_;
    s.dtr = ends_[from].dtr;
    s.rts = ends_[from].rts;
    s.ri = ends_[from].ring;
    s.cts = ends_[1 - from].rts;
    return s;
}

bool MemoryLine::breakOn(Direction from) const {
    std::lock_guard lock(mutex_);
    return ends_[from].brk;
}

std::uint32_t MemoryLine::bitRateOf(Direction from) const {
    std::lock_guard lock(mutex_);
    return ends_[from].bitRate;
}

std::size_t MemoryLine::readyCount(const Pipe& p, Clock::time_point now) const {
    if (now < p.blockedUntil || p.items.empty()) return 0;
    if (p.items.back().ready <= now) return p.items.size();
    auto it = std::partition_point(p.items.begin(), p.items.end(),
                                   [now](const Item& i) { return i.ready <= now; });
    return static_cast<std::size_t>(it - p.items.begin());
}

bool MemoryLine::chance(Pipe& p, double rate) {
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(p.rng) < rate;
}

long MemoryLine::write(int from, const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (!ends_[from].open) return -1;
    Pipe& p = pipes_[from];
    auto blocked = [&] {
        bool flowHeld = ends_[from].hardOn && !ends_[1 - from].rts;
        return flowHeld || p.items.size() >= capacity_;
    };
    if (blocked()) p.writable.wait_for(lock, kWriteWait, [&] { return !blocked(); });
    if (blocked()) return 0;

    const std::size_t n = std::min(size, capacity_ - p.items.size());
    const auto now = Clock::now();
    LineFaults& f = p.faults;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        if (f.dropCarrierAfter && p.counters.written >= f.dropCarrierAfter) {
            carrier_ = false;
            f.dropCarrierAfter = 0;
        }
        if (f.stallAfter && !p.stalled && p.counters.written >= f.stallAfter) {
            p.stalled = true;
            p.blockedUntil = now + std::chrono::milliseconds(f.stallMs);
        }
        ++p.counters.written;
        if (!carrier_ && !passWithoutCarrier_) {
            ++p.counters.lost;
            continue;
        }
        if (p.burstLeft) {
            --p.burstLeft;
            b = static_cast<std::uint8_t>(p.rng());
            ++p.counters.burst;
        } else if (chance(p, f.burstRate)) {
            p.burstLeft = f.burstLength ? f.burstLength - 1 : 0;
            b = static_cast<std::uint8_t>(p.rng());
            ++p.counters.burst;
        }
        if (chance(p, f.dropRate)) {
            ++p.counters.dropped;
            continue;
        }
        if (chance(p, f.bitFlipRate)) {
            b ^= static_cast<std::uint8_t>(1u << (p.rng() % 8));
            ++p.counters.flipped;
        }
        int copies = 1;
        if (chance(p, f.duplicateRate)) {
            copies = 2;
            ++p.counters.duplicated;
        }
        for (int c = 0; c < copies; ++c) {
            Clock::time_point ready = now;
            if (f.bytesPerSecond) {
                ready = std::max(now, p.lastReady) +
                        std::chrono::nanoseconds(1'000'000'000LL / f.bytesPerSecond);
                p.lastReady = ready;
            }
            p.items.push_back({b, ready});
        }
    }
    p.readable.notify_all();
    return static_cast<long>(n);
}

long MemoryLine::read(int to, std::uint8_t* buffer, std::size_t size) {
    std::unique_lock lock(mutex_);
    Pipe& p = pipes_[1 - to];
    const auto deadline = Clock::now() + kReadWait;
    for (;;) {
        if (!ends_[to].open) return -1;
        const auto now = Clock::now();
        std::size_t n = std::min(readyCount(p, now), size);
        if (n > 0) {
            for (std::size_t i = 0; i < n; ++i)
                buffer[i] = p.items[i].byte;
            p.items.erase(p.items.begin(), p.items.begin() + static_cast<long>(n));
            p.counters.delivered += n;
            p.writable.notify_all();
            return static_cast<long>(n);
        }
        if (size == 0 || now >= deadline) return 0;
        // Wake at the deadline, or when a byte still in transit becomes ready.
        auto wake = deadline;
        if (!p.items.empty())
            wake = std::min(wake, std::max(p.items.front().ready, p.blockedUntil));
        p.readable.wait_until(lock, wake);
    }
}

} // namespace kolok::test
