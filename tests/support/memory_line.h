// An in-memory line pair for tests: two connected LineDevice ends (a and b) with a carrier
// signal and seeded, reproducible fault injection per direction. Each end may be driven by its
// own thread. A read waits up to about 0.11 s for data, as the real devices do.
//
// A Modem over one end, the other end driven by the test (or by a second Modem):
//
//     kolok::test::MemoryLine line;          // carrier up, no faults
//     MyLog log;                             // any kolok::Log (a recording one in tests)
//     kolok::MTask task(true);
//     Modem a(line.a(), ModemSettings{}, task, log);   // sane defaults; headless ui
//     Modem b(line.b(), ModemSettings{}, task, log);
//     EXPECT_EQ(a.putByte(true, 'x'), PutResult::Sent);  EXPECT_EQ(b.getByte(), 'x');
//
//     LineFaults f; f.seed = 7; f.bitFlipRate = 1e-4; f.dropCarrierAfter = 5000;
//     line.setFaults(MemoryLine::kAtoB, f);  // faults on what a sends to b
//     line.setCarrier(false);                // both ends see DCD low
//
// Carrier: one DCD shared by both ends, up at the start. Dropping DTR on an end drops it (as a
// modem hangs up); setCarrier(true) raises it again. While the carrier is down written bytes are
// lost, unless `passWithoutCarrier` is set (a test playing a modem in command mode needs that).
// CTS of an end follows the other end's RTS; with hardware flow on, an end does not send while
// its CTS is low.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/line_device.h"

namespace kolok::test {

// Faults applied to the bytes of one direction as they are written. Rates are probabilities
// per byte (0 = never). The same seed and the same traffic give the same faults.
struct LineFaults {
    std::uint64_t seed = 1;
    double bitFlipRate = 0;   // one random bit of the byte flipped
    double dropRate = 0;      // the byte is lost
    double duplicateRate = 0; // the byte arrives twice
    double burstRate = 0;     // a burst starts here: burstLength bytes replaced by noise
    std::size_t burstLength = 16;
    std::uint64_t stallAfter = 0; // after this many bytes of the direction, delivery stops ...
    std::uint32_t stallMs = 0;    // ... for this many milliseconds (once)
    std::uint64_t dropCarrierAfter = 0; // the carrier drops after this many bytes (0 = never)
    std::uint32_t bytesPerSecond = 0;   // delivery rate limit (0 = unlimited)
};

// What happened to the bytes of one direction.
struct LineCounters {
    std::uint64_t written = 0;   // bytes taken by write
    std::uint64_t delivered = 0; // bytes handed to read
    std::uint64_t flipped = 0;
    std::uint64_t dropped = 0; // by dropRate
    std::uint64_t duplicated = 0;
    std::uint64_t burst = 0; // bytes replaced by bursts
    std::uint64_t lost = 0;  // written while the carrier was down
};

class MemoryLine {
  public:
    enum Direction { kAtoB = 0, kBtoA = 1 };

    // capacity: bytes one direction holds before write takes no more.
    explicit MemoryLine(std::size_t capacity = 65536);
    MemoryLine(const MemoryLine&) = delete;
    MemoryLine& operator=(const MemoryLine&) = delete;
    ~MemoryLine();

    LineDevice& a();
    LineDevice& b();

    void setFaults(Direction d, const LineFaults& faults);
    void setCarrier(bool up);
    bool carrierUp() const;
    void setPassWithoutCarrier(bool pass);
    // Stops delivery in one direction for ms milliseconds from now.
    void stall(Direction d, std::uint32_t ms);
    // The ring indicator seen by end a (atB = false) or end b (atB = true).
    void setRing(bool atB, bool on);
    LineCounters counters(Direction d) const;
    // Signals as set by an end (DTR, RTS, break, flow, bit rate), for assertions.
    LineSignals signalsOf(Direction from) const;
    bool breakOn(Direction from) const;
    std::uint32_t bitRateOf(Direction from) const;

    class End;

  private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::uint8_t byte;
        Clock::time_point ready;
    };
    struct Pipe {
        std::deque<Item> items;
        LineFaults faults;
        LineCounters counters;
        std::mt19937_64 rng{1};
        std::size_t burstLeft = 0;
        bool stalled = false; // the configured one-time stall has happened
        Clock::time_point blockedUntil{};
        Clock::time_point lastReady{};
        std::condition_variable readable;
        std::condition_variable writable;
    };
    struct EndState {
        bool open = true;
        bool dtr = true, rts = true, brk = false, ring = false;
        bool hardFlow = false, hardOn = false;
        std::uint32_t bitRate = 0;
    };

    long write(int from, const std::uint8_t* data, std::size_t size);
    long read(int to, std::uint8_t* buffer, std::size_t size);
    std::size_t readyCount(const Pipe& p, Clock::time_point now) const;
    bool chance(Pipe& p, double rate);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    Pipe pipes_[2];
    EndState ends_[2];
    bool carrier_ = true;
    bool passWithoutCarrier_ = false;
    std::unique_ptr<End> endA_;
    std::unique_ptr<End> endB_;

    friend class End;
};

} // namespace kolok::test
