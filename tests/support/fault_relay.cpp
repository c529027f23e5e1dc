#include "tests/support/fault_relay.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <list>
#include <random>
#include <vector>

#include "platform/clock.h"

namespace kolok::test {

namespace {

constexpr std::size_t kChunk = 16 * 1024;

// The bytes a token bucket holds at most: a twentieth of a second of the rate, at least one
// byte, so a limited line sends in small bursts as a serial line would.
std::uint64_t burstOf(std::uint64_t bytesPerSecond) {
    return std::max<std::uint64_t>(1, bytesPerSecond / 20);
}

} // namespace

// One direction of one connection: the damage drawn on input, the queue of bytes on their way,
// the stall points in it and the rate limit on output.
struct FaultRelay::Direction {
    FaultProfile profile;
    std::mt19937_64 random;
    std::vector<std::uint8_t> queue; // bytes from head on are on their way
    std::size_t head = 0;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> stallsAt; // output position, ms
    std::uint64_t inCount = 0, outCount = 0;
    std::uint64_t cutAt = UINT64_MAX; // output position where the connection breaks
    bool sourceEnded = false, sinkShut = false;
    std::uint64_t stallUntil = 0;
    double tokens = 0;
    std::uint64_t tokensAt = 0;
    FaultDirectionStats stats;

    Direction(const FaultProfile& p, std::uint64_t seed) : profile(p), random(seed) {}

    double draw() { return static_cast<double>(random() >> 11) * 0x1.0p-53; }
    bool chance(double rate) { return rate > 0 && draw() < rate; }
    bool cutPending() const { return cutAt != UINT64_MAX; }
    std::size_t queued() const { return queue.size() - head; }
    const std::uint8_t* front() const { return queue.data() + head; }

    // Takes bytes read from the source and puts what survives the damage into the queue.
    void take(const std::uint8_t* data, std::size_t n) {
        stats.bytesIn += n;
        if (!profile.damages()) {
            queue.insert(queue.end(), data, data + n);
            inCount += n;
            return;
        }
        for (std::size_t i = 0; i < n && !cutPending(); ++i) {
            std::uint64_t outPosition = outCount + queued();
            if ((profile.cutAfter && inCount >= profile.cutAfter) || chance(profile.cutRate)) {
                cutAt = outPosition;
                break;
            }
            ++inCount;
            if (chance(profile.stallRate)) {
                stallsAt.emplace_back(outPosition, profile.stallMs);
                ++stats.stalls;
            }
            if (chance(profile.dropRate)) {
                ++stats.dropped;
                continue;
            }
            std::uint8_t b = data[i];
            if (chance(profile.flipRate)) {
                b ^= static_cast<std::uint8_t>(1u << (random() & 7));
                ++stats.flipped;
            }
            int copies = 1;
            if (profile.script) {
                const std::uint8_t before = b;
                copies = profile.script(b);
                if (copies < 0) { // a stall of -copies ms before the byte
                    stallsAt.emplace_back(outPosition, static_cast<std::uint32_t>(-copies));
                    ++stats.stalls;
                    copies = 1;
                }
                stats.flipped += b != before;
                stats.dropped += copies == 0;
                stats.duplicated += copies > 1;
            }
            if (copies == 0) continue;
            queue.push_back(b);
            if (copies > 1) queue.push_back(b);
            if (chance(profile.duplicateRate)) {
                queue.push_back(b);
                ++stats.duplicated;
            }
        }
        // A cut right after the last byte allowed in: the break follows that byte at once.
        if (!cutPending() && profile.cutAfter && inCount >= profile.cutAfter)
            cutAt = outCount + queued();
    }

    bool wantsInput() const { return !sourceEnded && !cutPending() && queued() < kQueueLimit; }

    // How many queued bytes may go now (rate limit, stalls); sets wakeMs when the answer is
    // limited by the clock.
    std::size_t sendable(std::uint64_t now, std::uint64_t& wakeMs) {
        if (queued() == 0) return 0;
        if (now < stallUntil) {
            wakeMs = std::min(wakeMs, stallUntil - now);
            return 0;
        }
        while (!stallsAt.empty() && stallsAt.front().first <= outCount) {
            stallUntil = now + stallsAt.front().second;
            stallsAt.pop_front();
            if (now < stallUntil) {
                wakeMs = std::min(wakeMs, stallUntil - now);
                return 0;
            }
        }
        std::size_t n = queued();
        if (!stallsAt.empty()) n = std::min<std::uint64_t>(n, stallsAt.front().first - outCount);
        if (cutPending()) n = std::min<std::uint64_t>(n, cutAt - outCount);
        if (profile.bytesPerSecond) {
            std::uint64_t burst = burstOf(profile.bytesPerSecond);
            if (tokensAt == 0) {
                tokensAt = now;
                tokens = static_cast<double>(burst);
            }
            tokens = std::min<double>(static_cast<double>(burst),
                                      tokens + static_cast<double>(profile.bytesPerSecond) *
                                                   static_cast<double>(now - tokensAt) / 1000.0);
            tokensAt = now;
            std::size_t allowed = static_cast<std::size_t>(tokens);
            if (allowed == 0) {
                wakeMs = std::min<std::uint64_t>(
                    wakeMs, std::max<std::uint64_t>(1, 1000 / profile.bytesPerSecond));
                return 0;
            }
            n = std::min(n, allowed);
        }
        return n;
    }

    void sent(std::size_t n) {
        head += n;
        if (head == queue.size()) {
            queue.clear();
            head = 0;
        } else if (head > kQueueLimit) {
            queue.erase(queue.begin(), queue.begin() + static_cast<long>(head));
            head = 0;
        }
        outCount += n;
        stats.bytesOut += n;
        if (profile.bytesPerSecond) tokens -= static_cast<double>(n);
    }

    bool cutDue() const { return cutPending() && outCount >= cutAt; }
    bool drained() const { return queued() == 0; }
};

struct FaultRelay::Connection {
    TcpSocket caller, target;
    Direction up, down; // up: caller -> target; down: target -> caller
    bool closed = false;

    Connection(TcpSocket c, TcpSocket t, const FaultRelayOptions& o, std::uint64_t number)
        : caller(std::move(c)), target(std::move(t)),
          up(o.toTarget, o.seed * 0x9E3779B97F4A7C15ull + 2 * number),
          down(o.fromTarget, o.seed * 0x9E3779B97F4A7C15ull + 2 * number + 1) {}
};

std::string FaultRelayStats::summary() const {
    char text[512];
    auto line = [](const char* name, const FaultDirectionStats& d) {
        char t[200];
        std::snprintf(t, sizeof t,
                      "%s: in %" PRIu64 " out %" PRIu64 " flipped %" PRIu64 " dropped %" PRIu64
                      " duplicated %" PRIu64 " stalls %" PRIu64 "\n",
                      name, d.bytesIn, d.bytesOut, d.flipped, d.dropped, d.duplicated, d.stalls);
        return std::string(t);
    };
    std::snprintf(text, sizeof text,
                  "connections %" PRIu64 " (target failures %" PRIu64 ", cut %" PRIu64 ")\n",
                  connections, targetFailures, cuts);
    return text + line("to target", toTarget) + line("from target", fromTarget);
}

FaultRelay::FaultRelay(FaultRelayOptions options) : options_(std::move(options)) {}

FaultRelay::~FaultRelay() {
    stop();
}

bool FaultRelay::start() {
    if (thread_.joinable()) return true;
    listen_ = TcpSocket::listenLoopback(options_.listenPort);
    if (!listen_.valid()) return false;
    port_ = listen_.localPort();
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FaultRelay::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    listen_.close();
}

void FaultRelay::setFaults(const FaultProfile& toTarget, const FaultProfile& fromTarget) {
    std::lock_guard lock(statsMutex_);
    options_.toTarget = toTarget;
    options_.fromTarget = fromTarget;
}

FaultRelayStats FaultRelay::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

void FaultRelay::run() {
    std::list<Connection> connections;
    std::uint64_t number = 0;
    std::vector<std::uint8_t> buffer(kChunk);
    FaultDirectionStats doneUp, doneDown; // of connections already closed

    auto publish = [&] {
        std::lock_guard lock(statsMutex_);
        stats_.toTarget = doneUp;
        stats_.fromTarget = doneDown;
        stats_.active = connections.size();
        for (const Connection& c : connections) {
            for (auto [sum, d] : {std::pair{&stats_.toTarget, &c.up.stats},
                                  std::pair{&stats_.fromTarget, &c.down.stats}}) {
                sum->bytesIn += d->bytesIn;
                sum->bytesOut += d->bytesOut;
                sum->flipped += d->flipped;
                sum->dropped += d->dropped;
                sum->duplicated += d->duplicated;
                sum->stalls += d->stalls;
            }
        }
    };
    auto retire = [&](Connection& c) {
        for (auto [sum, d] :
             {std::pair{&doneUp, &c.up.stats}, std::pair{&doneDown, &c.down.stats}}) {
            sum->bytesIn += d->bytesIn;
            sum->bytesOut += d->bytesOut;
            sum->flipped += d->flipped;
            sum->dropped += d->dropped;
            sum->duplicated += d->duplicated;
            sum->stalls += d->stalls;
        }
    };

    while (!stopping_) {
        std::uint64_t now = monotonicMs();
        std::uint64_t wakeMs = kPollMs;
        std::vector<SocketWait> waits;
        waits.push_back({listen_.fd(), true, false});
        // Per connection: caller then target; each readable when its direction takes input,
        // writable when the other direction has bytes that may go now.
        std::vector<std::pair<std::size_t, std::size_t>> sendNow; // up, down counts
        for (Connection& c : connections) {
            std::size_t up = c.up.sendable(now, wakeMs), down = c.down.sendable(now, wakeMs);
            sendNow.emplace_back(up, down);
            waits.push_back({c.caller.fd(), c.up.wantsInput(), down > 0});
            waits.push_back({c.target.fd(), c.down.wantsInput(), up > 0});
        }
        if (waitSockets(waits, static_cast<int>(wakeMs)) < 0) break;
        now = monotonicMs();

        std::size_t i = 1;
        for (Connection& c : connections) {
            SocketWait& cw = waits[i++];
            SocketWait& tw = waits[i++];
            struct Leg {
                SocketWait& from;
                const TcpSocket& source;
                const TcpSocket& sink;
                Direction& d;
            };
            for (Leg leg :
                 {Leg{cw, c.caller, c.target, c.up}, Leg{tw, c.target, c.caller, c.down}}) {
                if (c.closed) break;
                if ((leg.from.canRead || leg.from.failed) && leg.d.wantsInput()) {
                    long n = leg.source.receive(buffer.data(), buffer.size());
                    if (n > 0)
                        leg.d.take(buffer.data(), static_cast<std::size_t>(n));
                    else if (n < 0)
                        leg.d.sourceEnded = true;
                }
            }
            for (Leg leg :
                 {Leg{tw, c.caller, c.target, c.up}, Leg{cw, c.target, c.caller, c.down}}) {
                if (c.closed) break;
                std::uint64_t ignore = 0;
                std::size_t n = leg.from.canWrite ? leg.d.sendable(now, ignore) : 0;
                if (n > 0) {
                    long m = leg.sink.send(leg.d.front(), n);
                    if (m > 0)
                        leg.d.sent(static_cast<std::size_t>(m));
                    else if (m < 0)
                        c.closed = true; // the sink is gone: nothing more can arrive there
                }
                if (leg.d.cutDue()) {
                    c.closed = true;
                    std::lock_guard lock(statsMutex_);
                    ++stats_.cuts;
                }
                // End of stream passes on once everything before it has gone.
                if (!c.closed && leg.d.sourceEnded && leg.d.drained() && !leg.d.sinkShut) {
                    leg.sink.shutdownSend();
                    leg.d.sinkShut = true;
                }
            }
            if (c.up.sinkShut && c.down.sinkShut) c.closed = true;
            // A side that hung up altogether can take nothing more: once what it sent has
            // gone on, the connection is over.
            if ((cw.hungUp && c.up.sourceEnded && c.up.drained()) ||
                (tw.hungUp && c.down.sourceEnded && c.down.drained()))
                c.closed = true;
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->closed) {
                retire(*it);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }

        if (waits[0].canRead) {
            for (TcpSocket caller = listen_.accept(); caller.valid(); caller = listen_.accept()) {
                TcpSocket target =
                    TcpSocket::connectLoopback(options_.targetPort, kConnectTimeoutMs);
                FaultRelayOptions o;
                {
                    std::lock_guard lock(statsMutex_);
                    ++stats_.connections;
                    if (!target.valid()) {
                        ++stats_.targetFailures;
                        continue; // the caller is closed: as a call nobody answers
                    }
                    o = options_; // under the lock: setFaults
                }
                if (o.faultsFor) {
                    FaultPair p = o.faultsFor(number);
                    o.toTarget = p.toTarget;
                    o.fromTarget = p.fromTarget;
                }
                connections.emplace_back(std::move(caller), std::move(target), o, number++);
            }
        }
        publish();
    }
    for (Connection& c : connections)
        retire(c);
    connections.clear();
    publish();
}

} // namespace kolok::test
