// A loopback TCP relay that damages what it passes, for tests of sessions over a hostile line.
// It listens on 127.0.0.1 (a free port unless one is given), connects each caller to
// 127.0.0.1:targetPort and passes the bytes both ways through a fault profile per direction:
// bit flips, dropped and duplicated bytes, stalls, a rate limit and cuts of the connection.
//
// Every decision is drawn per byte from a generator seeded by (seed, connection number,
// direction), so the same seed and the same byte stream give the same damage however TCP
// splits the stream. Only stalls and the rate limit depend on the clock, and they do not change
// which bytes arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tcp_socket.h"

namespace kolok::test {

struct FaultProfile {
    double flipRate = 0;              // chance per byte that one of its bits is inverted
    double dropRate = 0;              // chance per byte that it is lost
    double duplicateRate = 0;         // chance per byte that it arrives twice
    double stallRate = 0;             // chance per byte that the line stops before it ...
    std::uint32_t stallMs = 0;        // ... for this long
    std::uint64_t bytesPerSecond = 0; // rate limit; 0 for none (115200 bit/s 8N1 is 11520)
    std::uint64_t cutAfter = 0; // the connection breaks after this many bytes went in; 0 never
    double cutRate = 0;         // chance per byte that the connection breaks before it
    // Scripted damage: sees each byte that survived the drawn damage, may change it, and
    // returns how often it goes on (0 drops it, 2 duplicates it). Called in the relay's thread;
    // each connection gets its own copy.
    std::function<int(std::uint8_t& byte)> script;

    bool damages() const {
        return flipRate > 0 || dropRate > 0 || duplicateRate > 0 || stallRate > 0 || cutRate > 0 ||
               cutAfter > 0 || script;
    }
};

// The faults of one connection, both ways.
struct FaultPair {
    FaultProfile toTarget, fromTarget;
};

struct FaultRelayOptions {
    std::uint16_t targetPort = 0;
    std::uint16_t listenPort = 0; // 0: a free port
    std::uint64_t seed = 1;
    FaultProfile toTarget;   // caller -> target
    FaultProfile fromTarget; // target -> caller
    // When set, chooses the faults of each relayed connection by its number (0 for the first)
    // in place of toTarget and fromTarget. Called in the relay's thread, without its lock.
    std::function<FaultPair(std::uint64_t connection)> faultsFor;
};

struct FaultDirectionStats {
    std::uint64_t bytesIn = 0, bytesOut = 0;
    std::uint64_t flipped = 0, dropped = 0, duplicated = 0, stalls = 0;
};

struct FaultRelayStats {
    std::uint64_t connections = 0;    // callers accepted
    std::uint64_t targetFailures = 0; // callers closed because the target did not answer
    std::uint64_t cuts = 0;           // connections broken on purpose
    std::uint64_t active = 0;         // connections open now
    FaultDirectionStats toTarget, fromTarget;

    // One line per direction and one for the connections, for logs and the tool's end report.
    std::string summary() const;
};

class FaultRelay {
  public:
    static constexpr std::size_t kQueueLimit = 256 * 1024; // per direction before reading pauses
    static constexpr int kConnectTimeoutMs = 2000;
    static constexpr int kPollMs = 20;

    explicit FaultRelay(FaultRelayOptions options);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // Starts listening and relaying in a thread of its own; false when it cannot listen.
    bool start();
    // Closes every connection and the listening socket, and ends the thread.
    void stop();
    // The port callers connect to (after start).
    std::uint16_t port() const { return port_; }
    FaultRelayStats stats() const;
    // New faults for the connections accepted from now on (those open keep theirs).
    void setFaults(const FaultProfile& toTarget, const FaultProfile& fromTarget);

  private:
    struct Connection;
    struct Direction;
    void run();

    FaultRelayOptions options_;
    std::uint16_t port_ = 0;
    TcpSocket listen_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex statsMutex_;
    FaultRelayStats stats_;
};

} // namespace kolok::test
