// The log server's queue. Writers on any thread append records to one of several shards (each
// thread keeps to its own), so that concurrent writers seldom meet at a lock; every record
// carries a stamp from one counter all writers share (cheaper than reading the clock), drawn
// under its shard's lock. The reader takes all shards at once and hands out the records in stamp
// order, keeping back any stamped after the moment it started taking: those may still have
// earlier-stamped records on their way in other shards.
// So records come out in the order they were posted, each thread's in its own order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"

namespace kolok {

class LogQueue {
  public:
    enum Code : char { Line = 0, Flush = 1, Sync = 2, Stop = 3 };
    struct Record {
        std::uint64_t stamp = 0;
        Code code = Line;
        char* text = nullptr; // Line: the text, writable, valid until the next take()
        std::size_t length = 0;
        std::shared_ptr<EventSemaphore> done; // Sync: posted by the reader once handled
        std::string owned; // the text of a record kept back from one take to the next
        bool keptText = false;
    };

    // 0 when queued; 1 when the queue refuses records (after a Stop record or refuse()).
    int push(Code code, std::string_view text = {}, std::shared_ptr<EventSemaphore> done = nullptr);
    // Refuses every later record.
    void refuse() { refusing_.store(true); }

    // Waits for records and returns them in posting order (valid until the next call). While
    // records come in it lets them collect for up to `linger`, less when a flush, sync or stop
    // record is waiting; an idle reader sleeps until a record arrives.
    std::vector<Record>& take(std::chrono::milliseconds linger);

  private:
    static constexpr std::size_t kShards = 16;
    struct alignas(64) Shard {
        std::mutex m;
        std::string bytes; // records: stamp (8), code (1), length (4), text
        std::vector<std::shared_ptr<EventSemaphore>> syncs;
    };
    bool allEmpty();
    void wake();

    std::array<Shard, kShards> shards_;
    // The next record's stamp, on a cache line of its own: every writer bumps it.
    struct alignas(64) Order {
        std::atomic<std::uint64_t> next{0};
    } order_;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> urgent_{false};
    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    // Reader side.
    std::array<std::string, kShards> taken_;
    std::array<std::vector<std::shared_ptr<EventSemaphore>>, kShards> takenSyncs_;
    std::vector<Record> out_, kept_;
};

} // namespace kolok
