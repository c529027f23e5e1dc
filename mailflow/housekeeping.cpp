/*
 * Deletes stale busy flags and try counters by one shared walk over the zone directories and the
 * point directories inside them. Two worker threads run the passes, one repeatedly and one once
 * per start, while busyPass and tryReset can also be called directly. The mutex m_ guards the stop
 * and pause flags and goes with the condition variable; threads_ guards the thread objects. Once
 * stop has run, stop_ stays set, so later starts do nothing and later walks end at their first
 * entry.
 */
#include "mailflow/housekeeping.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace kolok {

namespace {

unsigned long secondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
}

} // namespace

Housekeeping::Housekeeping(const Outbound& outbound, HousekeepingOptions options, Log& log,
                           std::function<void(bool)> setRts, std::function<std::time_t()> clock)
    : outbound_(outbound), options_(options), log_(log), setRts_(std::move(setRts)),
      clock_(std::move(clock)) {}

// The flag is set before threads_ is taken: a start that holds threads_ at that moment finishes
// first and its thread is joined here, and a later start sees stop_. The thread bodies lock m_ but
// not threads_, so they can end while this waits. A second call finds nothing joinable and
// returns.
void Housekeeping::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    std::lock_guard<std::mutex> g(threads_);
    if (busy_.joinable()) busy_.join();
    if (reset_.joinable()) reset_.join();
}

void Housekeeping::walk(const char* ext, const std::function<void(const std::string&)>& handle) {
    auto wanted = [&](const DirEntry& e) {
        std::uint16_t net, node;
        // Twelve characters are eight hex digits, a dot and a three-letter extension, as in
        // 13880001.bsy. This also makes the substr(9) calls below safe from a short name, which
        // would throw.
        return e.name.size() == 12 && e.name[8] == '.' && parseHexPair(e.name, net, node);
    };
    for (const ZoneDirectory& z : outbound_.zoneDirectories()) {
        const std::string& zdir = z.path;
        for (const auto& e : listDirectory(zdir, false)) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (stop_) return;
            }
            if (!wanted(e)) continue;
            std::string_view x = std::string_view(e.lower).substr(9);
            if (e.isDir) {
                // A point's files lie one level down, for example 13880001.pnt/00000002.try, and
                // the same name test applies to them.
                if (x != "pnt") continue;
                for (const auto& p : listDirectory(zdir + e.name + "/", false))
                    if (!p.isDir && wanted(p) && std::string_view(p.lower).substr(9) == ext)
                        handle(zdir + e.name + "/" + p.name);
            } else if (x == ext) {
                handle(zdir + e.name);
            }
            std::this_thread::yield();
        }
        std::this_thread::yield();
    }
}

bool Housekeeping::removeFile(const std::string& path) {
    if (setRts_) setRts_(false);
    int rc = ::unlink(path.c_str());
    // Saved at once, because the setRts_ callback below may change errno.
    int err = errno;
    if (setRts_) setRts_(true);
    if (rc != 0) {
        if (err == ENOENT) return false; // removed meanwhile by its owner
        logMessage(log_,
                   CP_FMT("Hевозможно удалить `%s' - %s", path.c_str(), errorText(err).c_str()));
        return false;
    }
    return true;
}

int Housekeeping::busyPass() {
    busyPass_ = true;
    auto start = std::chrono::steady_clock::now();
    // Ages are compared with file times and need the calendar clock; the pass's duration uses the
    // steady clock, which a time change does not disturb.
    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
    int count = 0;
    walk("bsy", [&](const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return;
        // With the default of 10800 seconds a flag exactly that old stays and one of 10801 goes.
        // Only successful deletions are counted.
        if (st.st_mtime + options_.bsyMaxAge < now && removeFile(path)) ++count;
    });
    if (count) {
        unsigned long s = secondsSince(start);
        logMessage(log_, CP_FMT("BSY пpоцессоp: %02lu:%02lu, %d удалено", s / 60, s % 60, count));
    }
    busyPass_ = false;
    return count;
}

int Housekeeping::tryReset() {
    auto start = std::chrono::steady_clock::now();
    int count = 0;
    walk("try", [&](const std::string& path) {
        if (removeFile(path)) ++count;
    });
    if (count) {
        unsigned long s = secondsSince(start);
        logMessage(log_, CP_FMT("Сбpос счетчиков %02lu:%02lu, %d сбpошено", s / 60, s % 60, count));
    }
    return count;
}

bool Housekeeping::stopped() {
    std::lock_guard<std::mutex> g(m_);
    return stop_;
}

void Housekeeping::startBusyProcessor() {
    std::lock_guard<std::mutex> g(threads_);
    // A thread that has ended but was not joined is still joinable, so the processor is started at
    // most once per object.
    if (options_.bsyCheck == 0 || busy_.joinable() || stopped()) return;
    try {
        busy_ = std::thread([this] { busyThread(); });
    } catch (const std::system_error& e) {
        logMessage(log_, CP_FMT("Hевозможно запусть thread .BSY пpоцессоpа - %s", e.what()));
    }
}

void Housekeeping::busyThread() {
    logMessage(log_, CP_FMT("Thread %d: Запущен .BSY пpоцессоp", currentThreadId()));
    lowerThreadPriority(options_.foreGroundDelta);
    if (!outbound_.configured()) {
        logText(log_, "BSY пpоцессоp: не задан OutBound - стоп"_cp);
        return;
    }
    // Values below 1 become one second; 5 gives 5000 ms.
    const std::uint64_t intervalMs =
        static_cast<std::uint64_t>(options_.bsyCheck > 1 ? options_.bsyCheck : 1) * 1000;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_);
            // A pause holds back the next pass but does not interrupt one already running.
            cv_.wait(g, [&] { return stop_ || !paused_; });
            if (stop_) return;
        }
        busyPass();
        std::unique_lock<std::mutex> g(m_);
        // The predicate looks at stop_ alone, so a pause change does not end the interval early.
        if (options_.timer->waitFor(cv_, g, intervalMs, [&] { return stop_; })) return;
    }
}

void Housekeeping::startTryReset() {
    std::lock_guard<std::mutex> g(threads_);
    if (!outbound_.configured() || tryRunning_ || stopped()) return;
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (reset_.joinable()) reset_.join(); // the previous run has ended
    // Set before the thread exists, so that waitTryReset called right after the start does not
    // take the reset for finished.
    tryRunning_ = true;
    try {
        reset_ = std::thread([this] { tryThread(); });
    } catch (const std::system_error& e) {
        tryRunning_ = false;
        logMessage(log_, CP_FMT("Hевозможно запустить монитоp счетчиков звонков - %s", e.what()));
    }
}

void Housekeeping::tryThread() {
    logMessage(log_, CP_FMT("Thread %d: Запущен монитоp счетчиков звонков", currentThreadId()));
    lowerThreadPriority(options_.foreGroundDelta);
    tryReset();
    {
        // Cleared under m_ so that a waiter cannot test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> g(m_);
        tryRunning_ = false;
    }
    cv_.notify_all();
}

bool Housekeeping::waitTryReset(int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !tryRunning_.load(); });
}

void Housekeeping::setPaused(bool paused) {
    {
        std::lock_guard<std::mutex> g(m_);
        paused_ = paused;
    }
    cv_.notify_all();
}

} // namespace kolok
