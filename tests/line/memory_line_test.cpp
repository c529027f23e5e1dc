#include "tests/support/memory_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using kolok::test::LineFaults;
using kolok::test::MemoryLine;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return v;
}

// Writes everything from a, reads at b until `expect` bytes came or reads stay empty.
std::vector<std::uint8_t> pass(MemoryLine& line, const std::vector<std::uint8_t>& data,
                               std::size_t expect, int idleReads = 1) {
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    std::uint8_t buf[4096];
    int idle = 0;
    while (got.size() < expect && idle < idleReads) {
        if (sent < data.size()) {
            long n = line.a().write(data.data() + sent, data.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        long r = line.b().read(buf, sizeof buf);
        if (r > 0) {
            got.insert(got.end(), buf, buf + r);
            idle = 0;
        } else if (sent == data.size()) {
            ++idle;
        }
    }
    return got;
}

} // namespace

TEST(MemoryLine, PassesBytesBothWaysAndSignals) {
    MemoryLine line;
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ(line.a().write(hello, 2), 2);
    EXPECT_EQ(line.b().inputCount(), 2);
    std::uint8_t buf[8];
    EXPECT_EQ(line.b().read(buf, sizeof buf), 2);
    EXPECT_EQ(buf[1], 'i');
    EXPECT_EQ(line.b().write(hello, 1), 1);
    EXPECT_EQ(line.a().read(buf, sizeof buf), 1);

    EXPECT_TRUE(line.a().signals().dcd);
    line.b().setRts(false);
    EXPECT_FALSE(line.a().signals().cts);
    line.a().setDtr(false); // hanging up drops the carrier for both ends
    EXPECT_FALSE(line.b().signals().dcd);
    EXPECT_EQ(line.a().write(hello, 2), 2); // taken, but lost without carrier
    EXPECT_EQ(line.b().inputCount(), 0);
    EXPECT_EQ(line.counters(MemoryLine::kAtoB).lost, 2u);
    line.setPassWithoutCarrier(true);
    line.a().write(hello, 2);
    EXPECT_EQ(line.b().inputCount(), 2);
}

TEST(MemoryLine, SilentReadWaitsAboutATenthOfASecond) {
    MemoryLine line;
    std::uint8_t buf[4];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(line.b().read(buf, sizeof buf), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 1000);
}

TEST(MemoryLine, FaultsAreReproducibleAndCounted) {
    struct Case {
        const char* name;
        LineFaults faults;
        bool sameLength;
    };
    LineFaults flips;
    flips.bitFlipRate = 0.01;
    LineFaults drops;
    drops.dropRate = 0.01;
    LineFaults dups;
    dups.duplicateRate = 0.01;
    LineFaults bursts;
    bursts.burstRate = 0.001;
    bursts.burstLength = 8;
    const Case cases[] = {{"flips", flips, true},
                          {"drops", drops, false},
                          {"duplicates", dups, false},
                          {"bursts", bursts, true}};
    const auto data = pattern(20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> runs[2];
        for (auto& run : runs) {
            MemoryLine line;
            LineFaults f = c.faults;
            f.seed = 42;
            line.setFaults(MemoryLine::kAtoB, f);
            run = pass(line, data, data.size() * 2);
            auto k = line.counters(MemoryLine::kAtoB);
            EXPECT_GT(k.flipped + k.dropped + k.duplicated + k.burst, 0u);
            EXPECT_EQ(k.delivered, run.size());
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_NE(runs[0], data);
        if (c.sameLength) {
            EXPECT_EQ(runs[0].size(), data.size());
        }
    }
}

TEST(MemoryLine, CarrierDropStallAndRateLimit) {
    {
        MemoryLine line;
        LineFaults f;
        f.dropCarrierAfter = 100;
        line.setFaults(MemoryLine::kAtoB, f);
        auto got = pass(line, pattern(300), 300);
        EXPECT_EQ(got.size(), 100u);
        EXPECT_FALSE(line.carrierUp());
    }
    {
        MemoryLine line;
        LineFaults f;
        f.stallAfter = 10;
        f.stallMs = 300;
        line.setFaults(MemoryLine::kAtoB, f);
        auto data = pattern(20);
        line.a().write(data.data(), data.size());
        std::uint8_t buf[64];
        EXPECT_EQ(line.b().read(buf, sizeof buf), 0); // stalled: nothing within one read
        auto got = pass(line, {}, 20, 5);
        EXPECT_EQ(got.size(), 20u);
    }
    {
        MemoryLine line;
        LineFaults f;
        f.bytesPerSecond = 2000;
        line.setFaults(MemoryLine::kAtoB, f);
        auto data = pattern(400);
        auto t0 = std::chrono::steady_clock::now();
        line.a().write(data.data(), data.size());
        EXPECT_GT(line.a().outputCount(), 0);
        auto got = pass(line, {}, 400);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_EQ(got, data);
        EXPECT_GE(ms, 150); // 400 bytes at 2000 bytes/s
    }
}

TEST(MemoryLine, EachEndOnItsOwnThread) {
    MemoryLine line(1024); // small: writers wait for the reader
    const auto data = pattern(200000);
    std::vector<std::uint8_t> atB, atA;
    auto pump = [&](kolok::LineDevice& out, kolok::LineDevice& in, std::vector<std::uint8_t>& got) {
        std::size_t sent = 0;
        std::uint8_t buf[512];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
            if (sent < data.size()) {
                long n =
                    out.write(data.data() + sent, std::min<std::size_t>(700, data.size() - sent));
                if (n > 0) sent += static_cast<std::size_t>(n);
            }
            long r = in.read(buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
    };
    std::thread ta([&] { pump(line.a(), line.a(), atA); });
    std::thread tb([&] { pump(line.b(), line.b(), atB); });
    ta.join();
    tb.join();
    EXPECT_EQ(atA, data);
    EXPECT_EQ(atB, data);
}
