#include "transfer/receive_sink.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cp866.h"

namespace kolok {

std::atomic<int> WriteBehindSink::threadCount_{0};

namespace {
constexpr std::size_t kLargestBlock = 8192;
} // namespace

void TextConverter::convert(const std::uint8_t* data, int length, std::vector<std::uint8_t>& out) {
    for (int i = 0; i < length && !ended_; ++i) {
        std::uint8_t c = data[i];
        if (c == 0x1A) {
            ended_ = true;
            break;
        }
        if (c == '\n' && last_ != '\r') {
            out.push_back('\r');
        } else if (last_ == '\r' && c != '\n') {
            out.push_back('\n');
        }
        out.push_back(c);
        last_ = c;
    }
}

int WriteBehindSink::start(const std::string& path, bool continueFile, bool textMode,
                           long& length) {
    static_cast<void>(stop());
    length = 0;
    // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW keeps a planted link from
    // redirecting the write. Only regular files are accepted.
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                           (continueFile ? 0 : O_TRUNC),
                       0644));
    if (!fd) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kNotAFile;
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    length = static_cast<long>(st.st_size);
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return errno;
    fd_ = std::move(fd);
    path_ = path;
    textMode_ = textMode;
    text_.reset();
    writeError_.store(false, std::memory_order_relaxed);
    queue_.clear();
    int n = ++threadCount_;
    logMessage(log_, CP_FMT("Thread %d: Запущен файловый пpоцессоp", n));
    thread_ = std::thread([this] { run(); });
    return 0;
}

int WriteBehindSink::handOff(const std::uint8_t* data, int length) {
    if (writeError_.load(std::memory_order_relaxed)) return -1;
    if (length <= 0) return 0;
    if (chunk_.capacity() < kChunkSize) chunk_.reserve(kChunkSize);
    chunk_.insert(chunk_.end(), data, data + length);
    // Queued before the next largest subpacket could overflow the reserved room.
    if (chunk_.size() + kLargestBlock > kChunkSize) queueChunk();
    return 0;
}

void WriteBehindSink::queueChunk() {
    std::vector<std::uint8_t> next;
    {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait(g, [this] { return queue_.size() < kQueueLimit; });
        const bool wasEmpty = queue_.empty();
        queue_.push_back(Item{0, std::move(chunk_)});
        // Only a waiting thread needs waking: it waits for an empty queue to fill.
        if (wasEmpty) cv_.notify_all();
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    next.clear();
    chunk_ = std::move(next);
}

int WriteBehindSink::stop() {
    if (thread_.joinable()) {
        if (!chunk_.empty()) queueChunk();
        {
            std::lock_guard<std::mutex> g(mutex_);
            queue_.push_back(Item{255, {}});
            cv_.notify_all();
        }
        thread_.join();
    }
    queue_.clear();
    chunk_.clear();
    const bool failed = writeError_.exchange(false, std::memory_order_relaxed);
    fd_.reset();
    return failed ? -1 : 0;
}

bool WriteBehindSink::writeAll(const std::uint8_t* data, std::size_t length) {
    while (length) {
        ssize_t n = ::write(fd_.get(), data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void WriteBehindSink::run() {
    if (niceDelta_ > 0) ::setpriority(PRIO_PROCESS, 0, niceDelta_);
    std::vector<std::uint8_t> converted;
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> g(mutex_);
            cv_.wait(g, [this] { return !queue_.empty(); });
            const bool wasFull = queue_.size() >= kQueueLimit;
            item = std::move(queue_.front());
            queue_.pop_front();
            if (wasFull) cv_.notify_all(); // the receiver waits for room
        }
        if (item.request == 255) return;
        if (writeError_.load(std::memory_order_relaxed) || item.data.empty()) continue;
        if (hold_) hold_->setRts(false);
        bool ok;
        if (textMode_) {
            converted.clear();
            text_.convert(item.data.data(), static_cast<int>(item.data.size()), converted);
            ok = writeAll(converted.data(), converted.size());
        } else {
            ok = writeAll(item.data.data(), item.data.size());
        }
        const int e = errno;
        if (hold_) hold_->setRts(true);
        if (!ok) {
            logMessage(log_,
                       CP_FMT("Ошибка записи `%s' на диск - %s", path_.c_str(), std::strerror(e)));
            writeError_.store(true, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> g(mutex_);
        if (spare_.size() < 2) spare_.push_back(std::move(item.data));
    }
}

} // namespace kolok
