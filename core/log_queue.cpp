#include "core/log_queue.h"

#include <algorithm>
#include <cstring>

namespace kolok {

namespace {

std::size_t myShard(std::size_t shards) {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1) % shards;
    return index;
}

constexpr std::size_t kHeader = 8 + 1 + 4;

} // namespace

int LogQueue::push(Code code, std::string_view text, std::shared_ptr<EventSemaphore> done) {
    if (refusing_.load()) return 1;
    Shard& sh = shards_[myShard(kShards)];
    {
        std::lock_guard<std::mutex> g(sh.m);
        char header[kHeader];
        // Drawn under the lock: stamps rise within a shard.
        const std::uint64_t stamp = order_.next.fetch_add(1);
        std::uint32_t n = static_cast<std::uint32_t>(text.size());
        if (code == Sync) {
            n = static_cast<std::uint32_t>(sh.syncs.size()); // the index of its semaphore
            sh.syncs.push_back(std::move(done));
            text = {};
        }
        std::memcpy(header, &stamp, 8);
        header[8] = code;
        std::memcpy(header + 9, &n, 4);
        sh.bytes.append(header, kHeader);
        sh.bytes.append(text);
    }
    if (code == Stop) refusing_.store(true);
    if (code != Line) {
        urgent_.store(true);
        wake();
    } else if (sleeping_.load()) {
        wake();
    }
    return 0;
}

void LogQueue::wake() {
    std::lock_guard<std::mutex> g(wakeMutex_);
    wakeCv_.notify_one();
}

bool LogQueue::allEmpty() {
    for (Shard& sh : shards_) {
        std::lock_guard<std::mutex> g(sh.m);
        if (!sh.bytes.empty()) return false;
    }
    return true;
}

std::vector<LogQueue::Record>& LogQueue::take(std::chrono::milliseconds linger) {
    out_.clear();
    while (out_.empty()) {
        {
            std::unique_lock<std::mutex> lk(wakeMutex_);
            wakeCv_.wait_for(lk, linger, [&] { return urgent_.load(); });
        }
        if (kept_.empty() && allEmpty()) {
            // Idle: sleep until a writer wakes us. A writer that appended before the flag was
            // set is seen by the check under the lock; one after it sees the flag and wakes us.
            sleeping_.store(true);
            std::unique_lock<std::mutex> lk(wakeMutex_);
            wakeCv_.wait_for(lk, std::chrono::milliseconds(500),
                             [&] { return urgent_.load() || !allEmpty(); });
            sleeping_.store(false);
            continue;
        }
        urgent_.store(false);
        // Records stamped below this are all in their shards by now (a stamp is drawn and its
        // record appended under one lock); later ones wait for the next take.
        const std::uint64_t limit = order_.next.load();
        std::vector<Record> records;
        records.swap(kept_);
        for (std::size_t i = 0; i < kShards; ++i) {
            taken_[i].clear();
            takenSyncs_[i].clear();
            std::lock_guard<std::mutex> g(shards_[i].m);
            taken_[i].swap(shards_[i].bytes);
            takenSyncs_[i].swap(shards_[i].syncs);
        }
        for (std::size_t i = 0; i < kShards; ++i) {
            std::string& b = taken_[i];
            for (std::size_t pos = 0; pos + kHeader <= b.size();) {
                Record r;
                std::uint32_t n;
                std::memcpy(&r.stamp, b.data() + pos, 8);
                r.code = static_cast<Code>(b[pos + 8]);
                std::memcpy(&n, b.data() + pos + 9, 4);
                pos += kHeader;
                if (r.code == Sync) {
                    r.done = std::move(takenSyncs_[i][n]);
                } else {
                    r.text = b.data() + pos;
                    r.length = n;
                    pos += n;
                }
                records.push_back(std::move(r));
            }
        }
        // Kept records come first and every shard is in stamp order: a stable sort by stamp
        // keeps records of equal stamps in the order they were appended.
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.stamp < b.stamp; });
        for (Record& r : records) {
            if (r.stamp < limit) {
                out_.push_back(std::move(r));
                continue;
            }
            if (!r.keptText && r.code == Line) {
                r.owned.assign(r.text, r.length);
                r.keptText = true;
            }
            kept_.push_back(std::move(r));
        }
    }
    // A kept record's text lives in its own string (set now that out_ no longer moves); the
    // others point into taken_.
    for (Record& r : out_)
        if (r.keptText) r.text = r.owned.data();
    return out_;
}

} // namespace kolok
