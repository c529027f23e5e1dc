// The fault relay itself: clean passage, damage that a seed reproduces, each kind of damage
// doing only what it says, cuts, the rate limit and an absent target.
#include "tests/support/fault_relay.h"
#include "tests/support/loopback_port.h"
#include "tests/support/random_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/tcp_socket.h"

namespace kolok::test {
namespace {

constexpr int kExchangeMs = 10000;

// Sends `out` (then ends the sending side unless told to keep it open) while reading until the
// peer ends; bounded in time.
std::string talk(const TcpSocket& s, const std::string& out, int timeoutMs = kExchangeMs,
                 bool endSending = true) {
    std::string in;
    std::size_t sent = 0;
    bool sendOpen = true, readOpen = true;
    std::uint64_t deadline = monotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    char buffer[8192];
    while (readOpen && monotonicMs() < deadline) {
        if (sendOpen && sent == out.size()) {
            if (endSending) s.shutdownSend();
            sendOpen = false;
        }
        std::vector<SocketWait> w{{s.fd(), true, sendOpen}};
        waitSockets(w, 20);
        if (sendOpen && w[0].canWrite) {
            long n =
                s.send(reinterpret_cast<const std::uint8_t*>(out.data()) + sent, out.size() - sent);
            if (n < 0)
                sendOpen = false;
            else
                sent += static_cast<std::size_t>(n);
        }
        if (w[0].canRead || w[0].failed) {
            long n = s.receive(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
            if (n < 0)
                readOpen = false;
            else
                in.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return in;
}

// A target that takes one call, sends its reply and keeps what arrives.
class Target {
  public:
    explicit Target(std::string reply, bool endSending = true) : reply_(std::move(reply)) {
        listen_ = TcpSocket::listenLoopback(0);
        thread_ = std::thread([this, endSending] {
            std::uint64_t deadline = monotonicMs() + kExchangeMs;
            TcpSocket c;
            while (!c.valid() && monotonicMs() < deadline) {
                std::vector<SocketWait> w{{listen_.fd(), true, false}};
                waitSockets(w, 20);
                c = listen_.accept();
            }
            if (c.valid()) got_ = talk(c, reply_, kExchangeMs, endSending);
        });
    }
    ~Target() { finish(); }
    std::uint16_t port() const { return listen_.localPort(); }
    const std::string& finish() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    std::string reply_, got_;
    TcpSocket listen_;
    std::thread thread_;
};

struct Outcome {
    std::string atTarget, atCaller;
    FaultRelayStats stats;
};

Outcome passThrough(const std::string& up, const std::string& down, FaultProfile toTarget,
                    FaultProfile fromTarget, std::uint64_t seed, bool targetEnds = true) {
    Target target(down, targetEnds);
    FaultRelayOptions o;
    o.targetPort = target.port();
    o.seed = seed;
    o.toTarget = toTarget;
    o.fromTarget = fromTarget;
    FaultRelay r(o);
    EXPECT_TRUE(r.start());
    TcpSocket caller = TcpSocket::connectLoopback(r.port(), 2000);
    EXPECT_TRUE(caller.valid());
    Outcome run;
    run.atCaller = talk(caller, up);
    run.atTarget = target.finish();
    // The relay counts the last bytes a moment after they went.
    for (int i = 0; i < 100 && r.stats().active > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.stats = r.stats();
    return run;
}

std::size_t differingBytes(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += a[i] != b[i];
    return n;
}

TEST(FaultRelay, PassesBothWaysUnchangedWithoutFaults) {
    std::string up = randomBytes(1 << 20, 1), down = randomBytes(700000, 2);
    Outcome run = passThrough(up, down, {}, {}, 1);
    EXPECT_TRUE(run.atTarget == up);
    EXPECT_TRUE(run.atCaller == down);
    EXPECT_EQ(run.stats.connections, 1u);
    EXPECT_EQ(run.stats.toTarget.bytesOut, up.size());
    EXPECT_EQ(run.stats.fromTarget.bytesOut, down.size());
    EXPECT_EQ(run.stats.cuts, 0u);
}

TEST(FaultRelay, SameSeedSameDamageOtherSeedOther) {
    FaultProfile p;
    p.flipRate = p.dropRate = p.duplicateRate = 0.002;
    std::string up = randomBytes(200000, 3), down = randomBytes(150000, 4);
    Outcome a = passThrough(up, down, p, p, 7), b = passThrough(up, down, p, p, 7),
            c = passThrough(up, down, p, p, 8);
    EXPECT_FALSE(a.atTarget == up);
    EXPECT_FALSE(a.atCaller == down);
    EXPECT_TRUE(a.atTarget == b.atTarget);
    EXPECT_TRUE(a.atCaller == b.atCaller);
    EXPECT_EQ(a.stats.summary(), b.stats.summary());
    EXPECT_FALSE(a.atTarget == c.atTarget);
    // The two directions draw from generators of their own.
    EXPECT_NE(a.stats.toTarget.flipped + 1000 * a.stats.toTarget.dropped,
              a.stats.fromTarget.flipped + 1000 * a.stats.fromTarget.dropped);
}

TEST(FaultRelay, EachKindOfDamageDoesOnlyItsOwn) {
    struct Case {
        const char* name;
        FaultProfile profile;
    };
    FaultProfile flip, drop, dup, stall;
    flip.flipRate = 0.01;
    drop.dropRate = 0.01;
    dup.duplicateRate = 0.01;
    stall.stallRate = 0.0005;
    stall.stallMs = 5;
    const Case cases[] = {{"flip", flip}, {"drop", drop}, {"duplicate", dup}, {"stall", stall}};
    std::string up = randomBytes(60000, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = passThrough(up, "", c.profile, {}, 11);
        const FaultDirectionStats& s = run.stats.toTarget;
        EXPECT_EQ(s.bytesIn, up.size());
        EXPECT_EQ(run.atTarget.size(), up.size() - s.dropped + s.duplicated);
        EXPECT_EQ(s.bytesOut, run.atTarget.size());
        if (c.profile.flipRate > 0) {
            EXPECT_GT(s.flipped, 0u);
            EXPECT_EQ(differingBytes(run.atTarget, up), s.flipped);
        } else {
            EXPECT_EQ(s.flipped, 0u);
        }
        EXPECT_EQ(s.dropped > 0, c.profile.dropRate > 0);
        EXPECT_EQ(s.duplicated > 0, c.profile.duplicateRate > 0);
        EXPECT_EQ(s.stalls > 0, c.profile.stallRate > 0);
        if (c.profile.stallRate > 0) {
            EXPECT_TRUE(run.atTarget == up);
        }
        EXPECT_EQ(run.stats.fromTarget.bytesIn, 0u);
    }
}

TEST(FaultRelay, ScriptedDamageHitsTheBytesItChooses) {
    // The script sees the bytes in order: the 1000th is changed, dropped, doubled or held back.
    const struct {
        const char* name;
        int action; // what the script returns for the 1000th byte
        bool change;
    } cases[] = {
        {"change", 1, true}, {"drop", 0, false}, {"duplicate", 2, false}, {"stall", -200, false}};
    const std::string up = randomBytes(5000, 12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProfile p;
        std::size_t seen = 0;
        p.script = [seen, c](std::uint8_t& b) mutable {
            if (++seen != 1000) return 1;
            if (c.change) b ^= 0x20;
            return c.action;
        };
        const std::uint64_t started = monotonicMs();
        Outcome run = passThrough(up, "", p, {}, 1);
        std::string want = up;
        if (c.change) want[999] = static_cast<char>(want[999] ^ 0x20);
        if (c.action == 0) want.erase(999, 1);
        if (c.action == 2) want.insert(999, 1, up[999]);
        EXPECT_TRUE(run.atTarget == want);
        EXPECT_EQ(run.stats.toTarget.stalls, c.action < 0 ? 1u : 0u);
        if (c.action < 0) {
            EXPECT_GE(monotonicMs() - started, 200u);
        }
    }
}

TEST(FaultRelay, CutsAfterTheGivenCountBothSidesSeeTheEnd) {
    FaultProfile cut;
    cut.cutAfter = 1000;
    std::string up = randomBytes(50000, 6), down = randomBytes(20000, 7);
    std::uint64_t started = monotonicMs();
    // The target never ends its side: only the cut ends the caller's reading.
    Outcome run = passThrough(up, down, cut, {}, 1, false);
    EXPECT_LT(monotonicMs() - started, static_cast<std::uint64_t>(kExchangeMs / 2));
    EXPECT_EQ(run.atTarget, up.substr(0, 1000));
    EXPECT_EQ(run.stats.cuts, 1u);
    EXPECT_EQ(run.atCaller, down.substr(0, run.atCaller.size()));
}

TEST(FaultRelay, RandomCutsAreReproducible) {
    FaultProfile cut;
    cut.cutRate = 1.0 / 20000;
    std::string up = randomBytes(200000, 8);
    Outcome a = passThrough(up, "", cut, {}, 3), b = passThrough(up, "", cut, {}, 3);
    EXPECT_EQ(a.stats.cuts, 1u);
    EXPECT_LT(a.atTarget.size(), up.size());
    EXPECT_EQ(a.atTarget.size(), b.atTarget.size());
    EXPECT_EQ(a.atTarget, up.substr(0, a.atTarget.size()));
}

TEST(FaultRelay, RateLimitHoldsTheLineBack) {
    FaultProfile slow;
    slow.bytesPerSecond = 20000;
    std::string down = randomBytes(8000, 9);
    std::uint64_t started = monotonicMs();
    Outcome run = passThrough("", down, {}, slow, 1);
    EXPECT_TRUE(run.atCaller == down);
    // 8000 bytes at 20000 bytes/s, less the first burst (1000 bytes): at least 0.35 s.
    EXPECT_GE(monotonicMs() - started, 340u);
}

TEST(FaultRelay, CallerIsClosedWhenTheTargetDoesNotAnswer) {
    const std::uint16_t deadPort = freeLoopbackPort();
    FaultRelayOptions o;
    o.targetPort = deadPort;
    FaultRelay r(o);
    ASSERT_TRUE(r.start());
    TcpSocket caller = TcpSocket::connectLoopback(r.port(), 2000);
    ASSERT_TRUE(caller.valid());
    EXPECT_EQ(talk(caller, "hello", 3000), "");
    for (int i = 0; i < 100 && r.stats().targetFailures == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r.stats().targetFailures, 1u);
}

} // namespace
} // namespace kolok::test
