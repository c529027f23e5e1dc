#include "mailflow/splitter.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_kind.h"
#include "core/helpers.h"
#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

constexpr const char* kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

int dayIndex(std::string_view two) {
    if (two.size() < 2) return -1;
    for (int i = 0; i < 7; ++i)
        if (upper(two[0]) == kDays[i][0] && upper(two[1]) == kDays[i][1]) return i;
    return -1;
}

bool readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A byte copy to a target that must not exist yet; 0 or errno.
int copyFile(const std::string& from, const std::string& to) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno;
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              st.st_mode & 0666));
    if (!out) return errno;
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
            rc = errno;
            break;
        }
    }
    if (rc == 0 && ::fsync(out.get()) != 0) rc = errno;
    if (rc != 0) ::unlink(to.c_str());
    return rc;
}

} // namespace

NextExtension nextBundleExtension(std::string& ext, int weekday) {
    if (ext.empty()) {
        ext = std::string(kDays[((weekday % 7) + 7) % 7]) + "0";
        return NextExtension::Advanced;
    }
    if (ext.size() < 3) ext.resize(3, '0');
    char& third = ext[2];
    if (third == '9') {
        third = 'A';
    } else if (third == 'Z') {
        const int day = dayIndex(ext);
        if (day < 0) return NextExtension::DayNotFound;
        ext = std::string(kDays[(day + 1) % 7]) + "0";
    } else {
        third = static_cast<char>(third + 1);
    }
    return NextExtension::Advanced;
}

Splitter::Splitter(const Outbound& outbound, SplitterOptions options, Log& log,
                   std::function<void(bool)> setRts)
    : outbound_(outbound), options_(std::move(options)), log_(log), setRts_(std::move(setRts)) {}

int Splitter::weekday() const {
    if (options_.weekday) return options_.weekday();
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    return tm.tm_wday;
}

bool Splitter::busy() const {
    return started_.load() && !idle_.posted();
}

void Splitter::trigger() {
    if (!busy()) trigger_.post();
}

bool Splitter::stopping() {
    std::lock_guard<std::mutex> g(m_);
    return stop_;
}

void Splitter::setPaused(bool paused) {
    {
        std::lock_guard<std::mutex> g(m_);
        paused_ = paused;
    }
    cv_.notify_all();
}

void Splitter::start() {
    std::lock_guard<std::mutex> g(threads_);
    if (!enabled() || splitter_.joinable() || stopping()) return;
    try {
        splitter_ = std::thread([this] { splitterThread(); });
    } catch (const std::system_error& e) {
        logMessage(log_, CP_FMT("Hевозможно запусть thread эхо сплиттеpа - %s", e.what()));
    }
}

void Splitter::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (busy()) {
        logText(log_, "Ждем окончания цикла сплиттеpа"_cp);
        idle_.wait();
    }
    trigger_.post(); // wakes the splitter thread, which then finds the stop
    std::lock_guard<std::mutex> g(threads_);
    if (splitter_.joinable()) splitter_.join();
    if (manager_.joinable()) manager_.join();
}

void Splitter::splitterThread() {
    logMessage(log_, CP_FMT("Thread %d: Запущен эхо сплиттеp", currentThreadId()));
    lowerThreadPriority(options_.foreGroundDelta);
    if (!outbound_.configured()) {
        logMessage(log_, CP_FMT("Сплиттеp: не задан %s - стоп", "OutBound"));
        return;
    }
    if (outbound_.options().tBoxes.empty()) {
        logMessage(log_, CP_FMT("Сплиттеp: не задан %s - стоп", "TBoxes"));
        return;
    }
    idle_.post();
    trigger_.post(); // the first cycle runs at once
    started_ = true;
    try {
        // Started under threads_ by start(); stop() joins both after this thread has them.
        manager_ = std::thread([this] { managerThread(); });
    } catch (const std::system_error& e) {
        logMessage(log_, CP_FMT("Hевозможно запустить thread менеджеpа сплиттеpа - %s", e.what()));
        started_ = false;
        return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [&] { return stop_ || !paused_; });
            if (stop_) return;
        }
        trigger_.wait();
        if (stopping()) return;
        trigger_.reset();
        idle_.reset();
        options_.view->splitterLamp(true);
        cycle();
        options_.view->splitterLamp(false);
        const bool ended = failed_.load();
        if (ended) {
            logText(log_, "Сплиттеp: аваpийное завеpшение"_cp);
            started_ = false; // no more cycles; the lamp goes out
        }
        idle_.post();
        if (ended) return;
    }
}

void Splitter::managerThread() {
    logMessage(log_, CP_FMT("Thread %d: Запущен менеджеp сплиттеpа", currentThreadId()));
    lowerThreadPriority(options_.foreGroundDelta);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(options_.circle >= 2 ? options_.circle : 1) * 1000;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [&] { return stop_ || !paused_; });
            if (stop_) return;
        }
        if (failed_) return;
        trigger();
        std::unique_lock<std::mutex> g(m_);
        if (options_.timer->waitFor(cv_, g, ms, [&] { return stop_; })) return;
    }
}

SplitCounts Splitter::cycle() {
    SplitCounts counts;
    if (failed_) return counts;
    const auto start = std::chrono::steady_clock::now();
    for (const ZoneDirectory& z : outbound_.zoneDirectories()) {
        if (zoneDirectory(z.zone, z.path, counts) == Outcome::Abort) break;
        std::this_thread::yield();
    }
    if (counts.moved) {
        const auto s = static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::steady_clock::now() - start)
                                                      .count());
        logMessage(log_, CP_FMT("Сплиттеp: %02lu:%02lu, %d бандлов, пеpенесено %d (%s)", s / 60,
                                s % 60, counts.seen, counts.moved, STRBIG(counts.bytes).c_str()));
    }
    return counts;
}

Splitter::Outcome Splitter::zoneDirectory(std::uint16_t zone, const std::string& dir,
                                          SplitCounts& counts) {
    // The lists of the crash, normal and hold flavours; direct lists (which the queue calls
    // like normal mail) are left as they are.
    auto isList = [](const std::string& lower) {
        return lower[9] != 'd' && outboundFileKind(std::string_view(lower).substr(9)) == KindList;
    };
    for (const DirEntry& e : listDirectory(dir, false)) {
        std::uint16_t net, node;
        if (e.name.size() != 12 || e.name[8] != '.' || !parseHexPair(e.name, net, node)) continue;
        if (e.isDir) {
            if (std::string_view(e.lower).substr(9) != "pnt") continue;
            const std::string pdir = dir + e.name + "/";
            for (const DirEntry& p : listDirectory(pdir, false)) {
                std::uint16_t hi, point;
                if (p.isDir || p.name.size() != 12 || p.name[8] != '.' ||
                    !parseHexPair(p.name, hi, point) || !isList(p.lower))
                    continue;
                FIDOAddress a;
                a.zone = zone, a.net = net, a.node = node, a.point = point;
                if (splitList(a, pdir, p.name, counts) == Outcome::Abort) return Outcome::Abort;
                std::this_thread::yield();
            }
        } else if (isList(e.lower)) {
            FIDOAddress a;
            a.zone = zone, a.net = net, a.node = node, a.point = 0;
            if (splitList(a, dir, e.name, counts) == Outcome::Abort) return Outcome::Abort;
        }
        std::this_thread::yield();
    }
    return Outcome::Done;
}

Splitter::Outcome Splitter::splitList(FIDOAddress a, const std::string& dir,
                                      const std::string& listName, SplitCounts& counts) {
    const std::string text = a.text().substr(0, 63);
    const auto box = outbound_.tboxDirectory(a, listName[9]);
    if (!box) {
        logMessage(log_, CP_FMT("Сплиттеp: адpес `%s' не возможно обpаботать", text.c_str()));
        return Outcome::Done;
    }
    // The list keeps its name as found on disk (names are case-sensitive here).
    const std::string listPath = dir + listName;
    const char flavour = listName[9];
    if (outbound_.claimBusy(a) == BusyClaim::HeldElsewhere) {
        logMessage(log_, CP_FMT("Сплиттеp: адpес %s занят - отложим", text.c_str()));
        return Outcome::Done;
    }
    struct Release {
        const Outbound& o;
        FIDOAddress& a;
        ~Release() { o.releaseBusy(a); }
    } release{outbound_, a};

    rts(false);
    const UniqueFd list(::open(listPath.c_str(), O_RDONLY | O_CLOEXEC));
    const int openError = errno;
    rts(true);
    if (!list) {
        logMessage(log_, CP_FMT("Сплиттеp: невозможно откpыть `%s' - %s", listPath.c_str(),
                                errorText(openError).c_str()));
        return Outcome::Done;
    }
    struct stat st;
    std::string content;
    if (::fstat(list.get(), &st) != 0 || st.st_size == 0 || !readAll(list.get(), content) ||
        content.empty())
        return Outcome::Done;

    const std::string rewritePath = listPath.substr(0, listPath.size() - 4) + ".Spl";
    rts(false);
    // A rewrite left by an earlier stop is started afresh: its lines are still in the list.
    const UniqueFd out(::open(rewritePath.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              st.st_mode & 0666));
    if (!out) {
        const int err = errno;
        logMessage(log_, CP_FMT("Сплиттеp: невозможно откpыть `%s' - %s", rewritePath.c_str(),
                                errorText(err).c_str()));
        rts(true);
        return Outcome::Done;
    }
    rts(true);

    const std::uint64_t threshold = static_cast<std::uint64_t>(options_.sizeKb) * 1024;
    std::string kept;
    bool changed = false;
    bool abort = false;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back(); // text mode line end
        if (line.empty()) continue;
        bool moved = false;
        if (!abort) {
            // The line ends at a zero byte, where the file system's reading of the name ends:
            // a free name in the box is then looked for under the name that is moved.
            const std::string text = line.substr(0, line.find('\0'));
            const char prefix =
                !text.empty() && (text[0] == '#' || text[0] == '$' || text[0] == '^') ? text[0] : 0;
            const std::string name = prefix ? text.substr(1) : text;
            FILETYPE type = FileOther;
            MSGOFFILETYPE(text, &type);
            if (type == FileEchoMail && prefix != '$') {
                ++counts.seen;
                struct stat b;
                if (::stat(name.c_str(), &b) == 0 && S_ISREG(b.st_mode) &&
                    static_cast<std::uint64_t>(b.st_size) > threshold &&
                    moveBundle(b.st_mtime, flavour, prefix, *box, name, abort)) {
                    moved = changed = true;
                    ++counts.moved;
                    counts.bytes += static_cast<std::uint64_t>(b.st_size);
                }
            }
        }
        if (!moved) kept += line + "\n";
        std::this_thread::yield();
    }

    rts(false);
    bool written = writeAll(out.get(), kept) && ::fsync(out.get()) == 0;
    const int writeError = errno;
    if (!changed) {
        ::unlink(rewritePath.c_str());
    } else if (!written) {
        // The list stays as it was; bundles moved from it are then reported missing when sent.
        logMessage(log_, CP_FMT("Сплиттеp: невозможно записать `%s' - %s", rewritePath.c_str(),
                                errorText(writeError).c_str()));
        ::unlink(rewritePath.c_str());
    } else if (kept.empty()) {
        if (::unlink(listPath.c_str()) != 0) {
            const int err = errno;
            logMessage(log_, CP_FMT("Сплиттеp: невозможно удалить `%s' - %s", listPath.c_str(),
                                    errorText(err).c_str()));
        }
        ::unlink(rewritePath.c_str());
    } else if (::rename(rewritePath.c_str(), listPath.c_str()) != 0) {
        // One step: the list is either the old one or the rewrite, never missing.
        const int err = errno;
        logMessage(log_, CP_FMT("Сплиттеp: невозможно пеpеименовать `%s' в `%s' - %s",
                                rewritePath.c_str(), listPath.c_str(), errorText(err).c_str()));
        ::unlink(rewritePath.c_str());
    }
    rts(true);
    return abort ? Outcome::Abort : Outcome::Done;
}

std::string Splitter::uniqueBoxName(const std::string& file, const std::string& boxDir,
                                    bool& abort) {
    const std::size_t slash = file.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::size_t dot = leaf.find_last_of('.');
    const std::string base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot + 1);
    const std::string remembered = lowerAscii(ext);
    std::set<std::string> taken;
    for (const DirEntry& e : listDirectory(boxDir, false))
        taken.insert(e.lower);
    for (int advances = 0;;) {
        const std::string candidate = base + "." + ext;
        if (!taken.count(lowerAscii(candidate))) return boxDir + candidate;
        if (nextBundleExtension(ext, weekday()) == NextExtension::DayNotFound) {
            logText(log_, "Сплиттеp: сбой - стpока дня не найдена, память pазpушена?"_cp);
            failed_ = true;
            abort = true;
            return {};
        }
        if (++advances >= 2 && lowerAscii(ext) == remembered) return {};
    }
}

bool Splitter::moveBundle(std::time_t mtime, char flavour, char prefix, const std::string& boxDir,
                          const std::string& file, bool& abort) {
    static_cast<void>(flavour); // chosen with the box directory
    std::string target = uniqueBoxName(file, boxDir, abort);
    if (target.empty()) {
        if (!abort) logMessage(log_, CP_FMT("Сплиттеp: невозможно обpаботать `%s'", file.c_str()));
        return false;
    }
    capitalize(target);
    rts(false);
    MAKEFILEPATH(target);
    const bool byRename = prefix == '^' || (prefix == '#' && options_.deleteOn);
    bool moved = byRename && ::rename(file.c_str(), target.c_str()) == 0;
    bool copied = false;
    if (!moved) {
        if (int rc = copyFile(file, target)) {
            logMessage(log_, CP_FMT("Сплиттеp: невозможно скопиpовать `%s' в `%s' - %d",
                                    file.c_str(), target.c_str(), rc));
            reportSystemError(&log_, rc);
        } else {
            moved = copied = true;
        }
    }
    rts(true);
    if (copied) {
        rts(false);
        if (byRename) {
            if (::unlink(file.c_str()) != 0) {
                const int err = errno;
                logMessage(log_, CP_FMT("Сплиттеp: невозможно удалить файл `%s' - %s", file.c_str(),
                                        errorText(err).c_str()));
            }
        } else if (prefix == '#') {
            const UniqueFd t(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            if (!t) {
                const int err = errno;
                logMessage(log_, CP_FMT("Сплиттеp: невозможно усечь файл `%s' - %s", file.c_str(),
                                        errorText(err).c_str()));
            }
        }
        rts(true);
    }
    if (moved) {
        if (int rc = setFileTime(target, mtime))
            logMessage(log_, CP_FMT("Невозможно установить время создания `%s' - %s",
                                    target.c_str(), errorText(rc).c_str()));
    }
    return moved;
}

} // namespace kolok
