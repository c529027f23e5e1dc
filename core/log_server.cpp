#include "core/log_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/helpers.h"
#include "core/product.h"
#include "line/port.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "ui/log_view.h"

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
    buffer_.reserve(bufferSize_);
}

LogServer::~LogServer() {
    stop();
}

int LogServer::start() {
    std::lock_guard<std::mutex> g(stopMutex_);
    if (running_) return 0;
    MAKEFILEPATH(options_.LogName);
    int fd = ::open(options_.LogName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const std::string err = SYSERR();
        char block[kLogLineLimit];
        std::snprintf(block, sizeof block, "Не могу создать протокол `%s' - %s\n"_cp,
                      options_.LogName.c_str(), err.c_str());
        consoleMessage(options_.console, block);
        return 2;
    }
    ::close(fd);
    try {
        server_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        char block[kLogLineLimit];
        std::snprintf(block, sizeof block, "Не могу запустить thread сеpвеpа лога - %s\n"_cp,
                      errorText(e.code().value()).c_str());
        consoleMessage(options_.console, block);
        return 2;
    }
    running_ = true;
    logMessage(*this, "%s", "");
    logMessage(*this, "Hачало, %s %s/%s, PID %04x"_cp, product::kTitle, product::kVersion,
               product::kSerial, static_cast<unsigned>(::getpid()));
    // The server records the ticker's id (or -1) right after it starts.
    {
        std::unique_lock<std::mutex> lk(tickMutex_);
        tickCv_.wait(lk, [&] { return tickerTid_.load() != 0; });
    }
    logMessage(*this, "Thread %d, %d: Запущен сеpвеp лога"_cp, serverTid_.load(),
               tickerTid_.load());
    return 0;
}

void LogServer::stop() {
    std::lock_guard<std::mutex> g(stopMutex_);
    if (!running_) {
        queue_.close();
        return;
    }
    queue_.push({Flush, {}, nullptr});
    queue_.push({Stop, {}, nullptr});
    if (server_.joinable()) {
        if (server_.get_id() == std::this_thread::get_id())
            server_.detach(); // stop from the server's own thread: it ends after this request
        else
            server_.join();
    }
    queue_.close();
    running_ = false;
}

int LogServer::post(std::string line) {
    return queue_.push({Line, std::move(line), nullptr});
}

void LogServer::flush() {
    queue_.push({Flush, {}, nullptr});
}

bool LogServer::sync(std::chrono::milliseconds limit) {
    auto done = std::make_shared<EventSemaphore>();
    if (queue_.push({Sync, {}, done}) != 0) return false;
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
        logMessage(*this, "Не могу запустить дополнительный thread сеpвеpа лога - %s"_cp,
                   errorText(tickerFailure).c_str());

    for (bool run = true; run;) {
        // Lines of a burst are collected for up to 2 ms, so that writers rarely pay for waking
        // the server; an idle server sleeps until it is woken.
        for (Request& r : queue_.popAllLingering(std::chrono::milliseconds(2))) {
            if (!run) break; // nothing after the stop request
            switch (r.code) {
            case Line:
                handleLine(std::move(r.text));
                break;
            case Flush:
                writeBuffer();
                break;
            case Sync:
                writeBuffer();
                r.done->post();
                break;
            case Stop:
                writeBuffer();
                run = false;
                break;
            }
        }
        if (queue_.closed() && queue_.size() == 0) run = false;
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
        if (tickCv_.wait_for(lk, options_.tickInterval, [&] { return !tickerRun_; })) break;
        lk.unlock();
        flush();
        lk.lock();
    }
}

void LogServer::append(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= bufferSize_) writeBuffer();
}

void LogServer::handleLine(std::string text) {
    std::time_t now = options_.now ? options_.now() : std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    bool screenOnly = false;
    if (!text.empty() && text[0] == '!') {
        text.erase(0, 1);
        screenOnly = true;
    }
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d:%02d ", tm.tm_hour, tm.tm_min);
    const bool terminal = terminalMode_.load();
    if (!screenOnly) {
        char header[64];
        int n = std::snprintf(header, sizeof header, "%02d/%02d/%02d %02d:%02d:%02d %c ",
                              tm.tm_mday, tm.tm_mon + 1, tm.tm_year, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, terminal ? '\xFE' : '\x04');
        for (int i = 0; i < n; ++i)
            append(header[i]);
        for (char& c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20) {
                append('^');
                c = static_cast<char>(u + 0x40);
            }
            append(c);
        }
        append('\n');
    }
    if (terminal && view_.hasTerminalWindow()) {
        std::string out;
        if (!view_.terminalAtLineStart()) out += "\r\n";
        out += prefix;
        out += text;
        out += "\r\n";
        view_.writeTerminalWindow(out);
        return;
    }
    const std::size_t width = static_cast<std::size_t>(std::max(0, view_.logWindowWidth()));
    const std::size_t plen = std::char_traits<char>::length(prefix);
    if (width > 0 && plen + text.size() >= width) {
        // Prefix and text fill the width less one; the last character shown is the 0x1A mark.
        const std::size_t keep = width > plen + 1 ? width - 1 - plen : 1;
        text.resize(keep);
        text.back() = '\x1A';
    }
    view_.writeLogWindow(std::string("\r\n") + prefix + text);
}

void LogServer::writeBuffer() {
    if (buffer_.empty()) return;
    Port* line = line_.load();
    if (line) line->setRts(false);
    int fd = ::open(options_.LogName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const bool utf8 = options_.LogCharset == "UTF-8" || options_.LogCharset == "utf-8";
        const std::string text = utf8 ? utf8FromCp866(buffer_) : buffer_;
        std::string out;
        out.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        writeAll(fd, out);
        ::close(fd);
    }
    if (line) line->setRts(true);
    buffer_.clear();
}

} // namespace kolok
