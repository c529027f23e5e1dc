// In-process event semaphores and queues. They belong to the process and need no system-wide
// names, so creating one never waits for anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace kolok {

// An event semaphore: posted or reset; waiters wake when it is posted.
class EventSemaphore {
  public:
    void post() {
        {
            std::lock_guard<std::mutex> g(m_);
            posted_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_);
        posted_ = false;
    }
    bool posted() const {
        std::lock_guard<std::mutex> g(m_);
        return posted_;
    }
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return posted_; });
    }
    // True when posted within the time.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return posted_; });
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// A first-in first-out queue between threads. After close() writes are refused and readers
// get what is left, then nothing.
template <class T> class MessageQueue {
  public:
    // 0 when queued; 1 when the queue is closed.
    int push(T item) {
        bool wake;
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_) return 1;
            items_.push_back(std::move(item));
            wake = waiting_ > 0;
        }
        if (wake) cv_.notify_one();
        return 0;
    }
    // Waits for the next item; none once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> g(m_);
        ++waiting_;
        cv_.wait(g, [&] { return !items_.empty() || closed_; });
        --waiting_;
        return take();
    }
    std::optional<T> popFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        ++waiting_;
        cv_.wait_for(g, limit, [&] { return !items_.empty() || closed_; });
        --waiting_;
        return take();
    }
    // Waits for at least one item and takes all that are there.
    std::deque<T> popAll() {
        std::unique_lock<std::mutex> g(m_);
        ++waiting_;
        cv_.wait(g, [&] { return !items_.empty() || closed_; });
        --waiting_;
        std::deque<T> out;
        out.swap(items_);
        return out;
    }
    // Like popAll, for a reader that takes bursts: while the queue is empty it first lingers
    // for the given time without asking writers to wake it (a write then costs no wake-up),
    // and only then waits to be woken.
    std::deque<T> popAllLingering(std::chrono::milliseconds linger) {
        std::unique_lock<std::mutex> g(m_);
        auto ready = [&] { return !items_.empty() || closed_; };
        if (!ready()) {
            cv_.wait_for(g, linger, ready);
            if (!ready()) {
                ++waiting_;
                cv_.wait(g, ready);
                --waiting_;
            }
        }
        std::deque<T> out;
        out.swap(items_);
        return out;
    }
    void close() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard<std::mutex> g(m_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(m_);
        return items_.size();
    }

  private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

} // namespace kolok
