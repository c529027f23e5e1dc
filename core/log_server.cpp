#include "core/log_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/helpers.h"
#include "core/log_view.h"
#include "core/port.h"
#include "core/product.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

void consoleMessage(std::FILE* console, const std::string& cp866Text) {
    if (!console) return;
    printCp866(console, cp866Text);
    std::fflush(console);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

LogServer::LogServer(LogServerOptions options, LogView& view)
    : options_(std::move(options)), view_(view),
      bufferSize_(static_cast<std::size_t>(options_.LogBuffer ? options_.LogBuffer : 1) * 1024) {
    buffer_.reserve(std::min<std::size_t>(bufferSize_, 64 * 1024));
}

LogServer::~LogServer() {
    stop();
}

int LogServer::start() {
    std::lock_guard<std::mutex> g(stopMutex_);
    if (running_) return 0;
    if (stopped_) return 2; // its queue refuses lines now: a stopped server stays stopped
    MAKEFILEPATH(options_.LogName);
    if (!UniqueFd(
            ::open(options_.LogName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644))) {
        const std::string err = SYSERR();
        char block[kLogLineLimit];
        std::snprintf(
            block, sizeof block,
            CP_FMT("Не могу создать протокол `%s' - %s\n", options_.LogName.c_str(), err.c_str()));
        consoleMessage(options_.console, block);
        return 2;
    }
    try {
        server_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        char block[kLogLineLimit];
        std::snprintf(block, sizeof block,
                      CP_FMT("Не могу запустить thread сеpвеpа лога - %s\n",
                             errorText(e.code().value()).c_str()));
        consoleMessage(options_.console, block);
        return 2;
    }
    running_ = true;
    logMessage(*this, "%s", "");
    logMessage(*this, CP_FMT("Hачало, %s %s/%s, PID %04x", product::kTitle, product::kVersion,
                             product::kSerial, static_cast<unsigned>(::getpid())));
    // The server records the ticker's id (or -1) right after it starts.
    {
        std::unique_lock<std::mutex> lk(tickMutex_);
        tickCv_.wait(lk, [&] { return tickerTid_.load() != 0; });
    }
    logMessage(*this,
               CP_FMT("Thread %d, %d: Запущен сеpвеp лога", serverTid_.load(), tickerTid_.load()));
    return 0;
}

void LogServer::stop() {
    std::lock_guard<std::mutex> g(stopMutex_);
    stopped_ = true;
    if (!running_) {
        queue_.refuse();
        return;
    }
    queue_.push(LogQueue::Flush);
    queue_.push(LogQueue::Stop);
    if (server_.joinable()) {
        if (server_.get_id() == std::this_thread::get_id())
            server_.detach(); // stop from the server's own thread: it ends after this request
        else
            server_.join();
    }
    running_ = false;
}

int LogServer::post(std::string line) {
    return queue_.push(LogQueue::Line, line);
}

int LogServer::postText(std::string_view line) {
    return queue_.push(LogQueue::Line, line);
}

void LogServer::flush() {
    queue_.push(LogQueue::Flush);
}

bool LogServer::sync(std::chrono::milliseconds limit) {
    auto done = std::make_shared<EventSemaphore>();
    if (queue_.push(LogQueue::Sync, {}, done) != 0) return false;
    return done->waitFor(limit);
}

void LogServer::serve() {
    serverTid_ = currentThreadId();
    lowerThreadPriority(options_.ForeGroundDelta);
    int tickerFailure = 0;
    try {
        ticker_ = std::thread([this] { tick(); });
    } catch (const std::system_error& e) {
        tickerFailure = e.code().value();
    }
    {
        std::lock_guard<std::mutex> lk(tickMutex_);
        if (tickerFailure) tickerTid_ = -1;
    }
    tickCv_.notify_all();
    if (tickerFailure)
        logMessage(*this, CP_FMT("Не могу запустить дополнительный thread сеpвеpа лога - %s",
                                 errorText(tickerFailure).c_str()));

    for (bool run = true; run;) {
        // Lines of a burst collect for up to 2 ms, so that writers rarely pay for waking the
        // server; flush, sync and stop requests are taken at once.
        for (LogQueue::Record& r : queue_.take(std::chrono::milliseconds(2))) {
            if (!run) {
                if (r.done) r.done->post(); // nobody waits in vain after the stop
                continue;
            }
            switch (r.code) {
            case LogQueue::Line:
                handleLine(r.text, r.length);
                break;
            case LogQueue::Flush:
                writeBuffer();
                break;
            case LogQueue::Sync:
                writeBuffer();
                r.done->post();
                break;
            case LogQueue::Stop:
                writeBuffer();
                run = false;
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lk(tickMutex_);
        tickerRun_ = false;
    }
    tickCv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void LogServer::tick() {
    {
        std::lock_guard<std::mutex> lk(tickMutex_);
        tickerTid_ = currentThreadId();
    }
    tickCv_.notify_all();
    lowerThreadPriority(options_.ForeGroundDelta);
    std::unique_lock<std::mutex> lk(tickMutex_);
    while (tickerRun_) {
        if (options_.clock->waitFor(tickCv_, lk,
                                    static_cast<std::uint64_t>(options_.tickInterval.count()),
                                    [&] { return !tickerRun_; }))
            break;
        lk.unlock();
        flush();
        lk.lock();
    }
}

void LogServer::append(const char* bytes, std::size_t n) {
    // Every byte counts: the buffer is written the moment it is full, even inside a line.
    while (n > 0) {
        const std::size_t room = bufferSize_ - buffer_.size();
        const std::size_t take = n < room ? n : room;
        buffer_.append(bytes, take);
        bytes += take;
        n -= take;
        if (buffer_.size() >= bufferSize_) writeBuffer();
    }
}

void LogServer::handleLine(char* text, std::size_t length) {
    const std::time_t now = options_.now ? options_.now() : std::time(nullptr);
    if (now != stampTime_) {
        // The date fields change at most once a second: formatted once per second.
        std::tm tm{};
        ::localtime_r(&now, &tm);
        stampLength_ =
            std::snprintf(stamp_, sizeof stamp_, "%02d/%02d/%02d %02d:%02d:%02d ", tm.tm_mday,
                          tm.tm_mon + 1, tm.tm_year, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::snprintf(prefix_, sizeof prefix_, "%02d:%02d ", tm.tm_hour, tm.tm_min);
        stampTime_ = now;
    }
    bool screenOnly = false;
    if (length > 0 && text[0] == '!') {
        ++text;
        --length;
        screenOnly = true;
    }
    const char* prefix = prefix_;
    const int plen = static_cast<int>(std::strlen(prefix_));
    const bool terminal = terminalMode_.load();
    if (!screenOnly) {
        append(stamp_, static_cast<std::size_t>(stampLength_));
        const char marker[2] = {terminal ? '\xFE' : '\x04', ' '};
        append(marker, 2);
        // Control bytes are written as "^" and the byte plus 0x40, which the shown text gets too.
        std::size_t start = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char u = static_cast<unsigned char>(text[i]);
            if (u >= 0x20) continue;
            append(text + start, i - start);
            append("^", 1);
            text[i] = static_cast<char>(u + 0x40);
            start = i;
        }
        append(text + start, length - start);
        append("\n", 1);
    }
    std::string_view shown(text, length);
    if (terminal && view_.hasTerminalWindow()) {
        std::string out;
        if (!view_.terminalAtLineStart()) out += "\r\n";
        out.append(prefix, static_cast<std::size_t>(plen));
        out += shown;
        out += "\r\n";
        view_.writeTerminalWindow(out);
        return;
    }
    std::string out("\r\n");
    out.append(prefix, static_cast<std::size_t>(plen));
    const std::size_t width = static_cast<std::size_t>(std::max(0, view_.logWindowWidth()));
    const std::size_t p = static_cast<std::size_t>(plen);
    if (width > 0 && p + shown.size() >= width) {
        // Prefix and text fill the width less one; the last character shown is the 0x1A mark.
        const std::size_t keep = width > p + 1 ? width - 1 - p : 1;
        out += shown.substr(0, keep);
        out.back() = '\x1A';
    } else {
        out += shown;
    }
    view_.writeLogWindow(out);
}

void LogServer::writeBuffer() {
    if (buffer_.empty()) return;
    Port* line = line_.load();
    if (line) line->setRts(false);
    const UniqueFd fd(
        ::open(options_.LogName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) {
        const bool utf8 = options_.LogCharset == "UTF-8" || options_.LogCharset == "utf-8";
        const std::string text = utf8 ? utf8FromCp866(buffer_) : buffer_;
        std::string out;
        out.reserve(text.size() + text.size() / 16);
        for (std::size_t start = 0; start < text.size();) {
            const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
            const std::size_t end =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data())
                   : text.size();
            out.append(text, start, end - start);
            if (nl) out += "\r\n";
            start = end + 1;
        }
        writeAll(fd.get(), out);
    }
    if (line) line->setRts(true);
    buffer_.clear();
}

} // namespace kolok
