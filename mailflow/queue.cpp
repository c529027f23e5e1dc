#include "mailflow/queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <unistd.h>
#include <unordered_set>

#include "core/helpers.h"
#include "core/regex.h"
#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

// Longest line of a file list that can name a file.
constexpr std::size_t kListLineLimit = 260;

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool beginsNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Adds a file's size to the mail, echomail or file field of one flavour.
void addSized(QueueEntry& e, int flavour, const std::string& name, std::int64_t size) {
    FILETYPE t;
    MSGOFFILETYPE(name, &t);
    std::int64_t* mail = flavour == Crash  ? &e.crashMail
                         : flavour == Hold ? &e.holdMail
                                           : &e.normalMail;
    std::int64_t* xmail = flavour == Crash  ? &e.crashXMail
                          : flavour == Hold ? &e.holdXMail
                                            : &e.normalXMail;
    std::int64_t* files = flavour == Crash  ? &e.crashFiles
                          : flavour == Hold ? &e.holdFiles
                                            : &e.normalFiles;
    (t == FileMail ? *mail : t == FileEchoMail ? *xmail : *files) += size;
}

bool everyName(std::string_view) {
    return true;
}

std::string centred4(std::int64_t size) {
    std::string t = size ? STRBIG(static_cast<std::uint64_t>(size)) : "-";
    if (t.size() < 4) t.insert(0, (4 - t.size()) / 2, ' ');
    return t;
}

// Names whose size the scan adds up: packets (any letter) and request files. Lists are read,
// ".try" records are read, flags only count by being there.
bool sizedOutboundName(std::string_view n) {
    if (n.size() != 12) return false;
    char l = upper(n[9]), a = upper(n[10]), b = upper(n[11]);
    return (a == 'U' && b == 'T') || (l == 'R' && a == 'E' && b == 'Q');
}

// The four numbers of an address as one key, for the addresses seen in a rescan (the
// address's own hash value folds them into 16 bits, too few for thousands of entries).
// (A: an address, or anything with its four numbers.)
template <class A> std::uint64_t addressKey(const A& a) {
    return static_cast<std::uint64_t>(a.zone) << 48 | static_cast<std::uint64_t>(a.net) << 32 |
           static_cast<std::uint64_t>(a.node) << 16 | a.point;
}
struct SpreadKey {
    std::size_t operator()(std::uint64_t k) const {
        k *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(k ^ k >> 29);
    }
};

// Reads a text file (path relative to the directory atFd) line by line: onLine(text) for each line
// without its "\n" (a last line without one included), onLong() for a line longer than limit, which
// is not collected. 0, or the errno of a failed open; a read error ends the file there.
template <class OnLine, class OnLong>
int readLines(int atFd, const char* path, std::size_t limit, OnLine onLine, OnLong onLong) {
    const UniqueFd file(::openat(atFd, path, O_RDONLY | O_CLOEXEC));
    if (!file) return errno;
    const int fd = file.get();
    char block[8192];
    std::string line;
    bool tooLong = false;
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view rest(block, static_cast<std::size_t>(n));
        while (!rest.empty()) {
            std::size_t eol = rest.find('\n');
            std::string_view piece = rest.substr(0, eol);
            if (!tooLong && line.size() + piece.size() > limit) {
                tooLong = true;
                line.clear();
            }
            if (!tooLong) line.append(piece);
            if (eol == std::string_view::npos) break;
            rest.remove_prefix(eol + 1);
            if (tooLong)
                onLong();
            else
                onLine(line);
            line.clear();
            tooLong = false;
        }
    }
    if (tooLong)
        onLong();
    else if (!line.empty())
        onLine(line);
    return 0;
}

std::string fileName(const std::string& path) {
    std::size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

} // namespace

bool parseTry(const std::string& b, TryRecord& r) {
    r = TryRecord{};
    if (b.size() < 5) return false;
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                          static_cast<unsigned char>(b[at + 1]) << 8);
    };
    std::size_t len = static_cast<unsigned char>(b[4]);
    if (b.size() < 5 + len) return false;
    r.connects = u16(0);
    r.failures = u16(2);
    r.lastResult = b.substr(5, len);
    return true;
}

std::string formatTry(const TryRecord& r) {
    std::string text = r.lastResult.substr(0, 255); // the length is one byte
    std::string b;
    b += static_cast<char>(r.connects & 0xFF);
    b += static_cast<char>(r.connects >> 8);
    b += static_cast<char>(r.failures & 0xFF);
    b += static_cast<char>(r.failures >> 8);
    b += static_cast<char>(text.size());
    return b + text;
}

CallRule CallRule::fromPattern(int type, const std::string& pattern) {
    CallRule r;
    r.type = type;
    std::string error;
    std::shared_ptr<const Regex> re = Regex::compile(pattern, error);
    if (re) r.match = [re](const std::string& text) { return re->match(text) == 1; };
    return r;
}

// ---------------------------------------------------------------- QueueEntry

bool QueueSizes::isEmpty() const {
    return holdTotal() == 0 && crashTotal() == 0 && normalTotal() == 0 && request == 0 && poll == 0;
}

int QueueSizes::flavourFor(int mode) const {
    if (mode == Hold) return Hold;
    if (mode == Crash) return Crash;
    if (crashTotal() != 0 || poll == 3) return Crash;
    if (normalTotal() != 0 || poll == 2) return Normal;
    return Hold;
}

namespace {

// The call decision and the window line, for an entry (E: a QueueEntry, or the queue's view of
// one of its slots) and its sizes.
template <class E> bool exhausted(const E& e) {
    const int limit = e.maxTry();
    return limit != 0 && e.failures > limit;
}

template <class E> bool callNow(const E& e, const QueueSizes& s, std::time_t now) {
    if (!e.hasPhone() || !e.enabled) return false;
    if (exhausted(e)) return false;
    const bool callable = e.listedCallable();
    switch (s.flavourFor(e.mode)) {
    case Crash:
        return true; // work time is not consulted
    case Normal:
        if (!callable) return false;
        if (e.policy().inZmh(now)) // during ZMH only netmail and polls go out
            return e.isCallableAt(now) && (s.normalMail != 0 || s.poll == 2);
        return e.isCallableAt(now);
    default:
        return false;
    }
}

template <class E> std::string lineOf(const E& e, const QueueSizes& z, std::time_t now) {
    char t[160];
    std::string addr = e.text().substr(0, 12);
    std::snprintf(t, sizeof t, " %-13s %3d/%-3d %-4s %-4s %-4s %-4s %-4s %-4s %-4s %-4s %-4s ",
                  addr.c_str(), e.connects % 1000, e.failures % 1000, centred4(z.crashMail).c_str(),
                  centred4(z.crashXMail).c_str(), centred4(z.crashFiles).c_str(),
                  centred4(z.normalMail).c_str(), centred4(z.normalXMail).c_str(),
                  centred4(z.normalFiles).c_str(), centred4(z.holdMail).c_str(),
                  centred4(z.holdXMail).c_str(), centred4(z.holdFiles + z.request).c_str());
    std::string s = t;
    s.resize(68, ' ');
    if (!e.enabled)
        s += "Запpещено"_cp;
    else if (exhausted(e))
        s += "Hет набоpа"_cp;
    else if (e.ipUnreachable())
        s += e.ipChoice == IpChoice::BinkpOnly ? "Только IBN"_cp : "Нет адреса"_cp;
    else if (z.flavourFor(e.mode) == Hold)
        s += "Hе будем"_cp;
    else if (!e.isCallableAt(now))
        s += "Hе вpемя"_cp;
    else
        s += std::string_view(e.lastResult).substr(0, 12);
    s.resize(78, ' ');
    return s;
}

QueueView::Colour colourOf(int flavour) {
    switch (flavour) {
    case Hold:
        return QueueView::ColourHold;
    case Normal:
        return QueueView::ColourNormal;
    case Crash:
        return QueueView::ColourCrash;
    default:
        return QueueView::Plain;
    }
}

} // namespace

bool QueueEntry::triesExhausted() const {
    return exhausted(*this);
}

bool QueueEntry::shouldCall(std::time_t now) const {
    return callNow(*this, *this, now);
}

std::string QueueEntry::line(std::time_t now) const {
    return lineOf(*this, *this, now);
}

QueueView::Colour QueueEntry::colour() const {
    return colourOf(effectiveFlavour());
}

void QueueEntry::printOn(std::ostream& out) const {
    NodeConfig::printOn(out);
    out << "{Enable:" << (enabled ? "Yes" : "No") << "}{"
        << "{CrashMail:" << crashMail << "}{NormalMail:" << normalMail << "}{HoldMail:" << holdMail
        << "}{"
        << "{CrashXMail:" << crashXMail << "}{NormalXMail:" << normalXMail
        << "}{HoldXMail:" << holdXMail << "}{"
        << "{CrashFiles:" << crashFiles << "}{NormalFiles:" << normalFiles
        << "}{HoldFiles:" << holdFiles << "}{Request:" << request << "}}\n";
}

// ---------------------------------------------------------------- scanning

// Directory listings of one rescan: every outbound directory is read once and its entries are
// kept sorted by their lower-case names, so that the entries of one stem lie together. The zone
// directories and the T-box root are held open for the rescan: the files and directories in
// them are opened relative to them, without walking the whole path again each time.
struct Queue::ScanCache {
    explicit ScanCache(bool stat) : withStat(stat) {}
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    const bool withStat; // listings carry the sizes of packets and request files
    struct Dir {
        std::vector<DirEntry> entries; // by lower-case name (all have twelve characters)
        // The entries whose name begins with the (lower-case) eight-character stem.
        std::span<const DirEntry> stem(std::string_view stem8) const {
            if (stem8.size() != 8) return {};
            const std::uint64_t k = stemKey(stem8.data());
            auto lo = std::lower_bound(
                entries.begin(), entries.end(), k,
                [](const DirEntry& e, std::uint64_t s) { return stemKey(e.lower.data()) < s; });
            auto hi =
                std::upper_bound(lo, entries.end(), k, [](std::uint64_t s, const DirEntry& e) {
                    return s < stemKey(e.lower.data());
                });
            return {lo, hi};
        }
        // Eight characters as a number that orders as the text does.
        static std::uint64_t stemKey(const char* p) {
            std::uint64_t k;
            std::memcpy(&k, p, 8);
            return __builtin_bswap64(k);
        }
        static bool before(const DirEntry& a, const DirEntry& b) {
            std::uint64_t x = stemKey(a.lower.data()), y = stemKey(b.lower.data());
            return x != y ? x < y : a.lower.compare(8, 4, b.lower, 8, 4) < 0;
        }
    };
    struct Anchor {
        std::string path; // ends in "/"
        UniqueFd fd;
    };
    // A path as a directory descriptor and the rest of the path below it.
    struct Where {
        int fd;
        const char* rest;
    };
    std::vector<Anchor> anchors;
    std::unordered_map<std::string, Dir> dirs;
    std::unordered_map<std::string, std::string> resolved;
    std::unordered_set<std::uint64_t, SpreadKey> seen;
    // Sizes of the files named by lists, -1 for missing ones: a file is often listed for
    // several addresses, and it is looked at once per rescan.
    std::unordered_map<std::string, std::int64_t> listed;
    bool boxesRead = false;
    std::unordered_map<std::string, std::vector<std::string>> boxes; // 11-char name -> dirs

    // Only so many are held: one for each of many zone directories would use up the process's
    // descriptors. The directories beyond are reached by their whole path.
    static constexpr std::size_t kMaxAnchors = 32;
    void anchor(const std::string& dir) {
        if (anchors.size() >= kMaxAnchors) return;
        UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd) anchors.push_back({dir, std::move(fd)});
    }
    Where at(const std::string& path) const {
        for (const Anchor& a : anchors)
            if (path.size() > a.path.size() && path.compare(0, a.path.size(), a.path) == 0)
                return {a.fd.get(), path.c_str() + a.path.size()};
        return {AT_FDCWD, path.c_str()};
    }
    const Dir& dir(const std::string& path) {
        auto it = dirs.find(path);
        if (it != dirs.end()) return it->second;
        Dir d;
        auto outboundName = [](std::string_view n) { return n.size() == 12 && n[8] == '.'; };
        Where w = at(path);
        d.entries = listDirectorySizedAt(w.fd, w.rest, outboundName,
                                         withStat ? sizedOutboundName : nullptr);
        std::sort(d.entries.begin(), d.entries.end(), Dir::before);
        return dirs.emplace(path, std::move(d)).first->second;
    }
    const std::string& resolve(const Outbound& ob, const std::string& path) {
        auto it = resolved.find(path);
        if (it != resolved.end()) return it->second;
        return resolved.emplace(path, ob.resolve(path)).first->second;
    }
    // dir + the name of an existing entry stem.ext (any case), none when there is none.
    std::optional<std::string> existing(const std::string& d, const std::string& stem8,
                                        std::string_view ext) {
        for (const DirEntry& f : dir(d).stem(lowerAscii(stem8)))
            if (!f.isDir && std::string_view(f.lower).substr(9) == ext) return d + f.name;
        return std::nullopt;
    }
    std::int64_t listedSize(const std::string& path) {
        auto it = listed.find(path);
        if (it == listed.end()) it = listed.emplace(path, fileSize(path)).first;
        return it->second;
    }
    const std::vector<std::string>* boxDirs(const std::string& root, const std::string& name) {
        if (!boxesRead) {
            boxesRead = true;
            for (const auto& e : listDirectory(root, false))
                if (e.isDir && (e.name.size() == 11 || e.name.size() == 12))
                    boxes[e.lower.substr(0, 11)].push_back(e.name);
        }
        auto it = boxes.find(name);
        return it == boxes.end() ? nullptr : &it->second;
    }
    // Every non-empty file of a box directory counts with the box's flavour.
    void addBox(QueueEntry& e, const std::string& path, int flavour) const {
        Where w = at(path);
        for (const auto& f : listDirectorySizedAt(w.fd, w.rest, nullptr, everyName))
            if (!f.isDir && f.size > 0) addSized(e, flavour, f.name, f.size);
    }
};

Queue::Queue(Outbound& outbound, const NodePolicy& policy, const SystemTable& systems,
             CallRules rules, Log& log, QueueView& view)
    : outbound_(outbound), policy_(policy), systems_(systems), rules_(std::move(rules)), log_(log),
      view_(view) {}

bool Queue::enabledFor(const QueueEntry& e) const {
    auto matches = [&](const CallRule& r) {
        if (!r.match) return false;
        if (r.type == CallRule::Address) return r.match(e.text());
        if (r.type == CallRule::Flag) {
            std::string flags = e.effectiveFlags();
            std::size_t pos = 0;
            while (pos <= flags.size()) {
                std::size_t comma = flags.find(',', pos);
                if (comma == std::string::npos) comma = flags.size();
                if (comma > pos && r.match(flags.substr(pos, comma - pos))) return true;
                pos = comma + 1;
            }
        }
        return false;
    };
    bool en = true;
    if (!rules_.allowed.empty())
        en = std::any_of(rules_.allowed.begin(), rules_.allowed.end(), matches);
    if (en && !rules_.exept.empty() &&
        std::any_of(rules_.exept.begin(), rules_.exept.end(), matches))
        en = false;
    return en;
}

QueueEntry Queue::makeEntry(const FIDOAddress& address) const {
    QueueEntry e = configFor(address);
    auto path = outbound_.filePath(e, "try");
    readTryAt(e, path ? &*path : nullptr, nullptr);
    return e;
}

QueueEntry Queue::configFor(const FIDOAddress& address) const {
    const NodeConfig* configured = systems_.find(address);
    QueueEntry e(
        configured ? *configured
                   : NodeConfig(FIDOAddress(address.zone, address.net, address.node, address.point),
                                policy_));
    e.enabled = enabledFor(e);
    return e;
}

void Queue::readTry(QueueEntry& e) {
    auto path = outbound_.filePath(e, "try");
    readTryAt(e, path ? &*path : nullptr, nullptr);
    if (Slot* s = slotOf(e)) keep(e, *s);
}

void Queue::readTryAt(QueueEntry& e, const std::string* path, const ScanCache* cache) const {
    e.connects = e.failures = 0;
    e.lastResult.clear();
    if (!e.enabled || !path) {
        e.lastResult = "Hе звонили"_cp;
        return;
    }
    ScanCache::Where w = cache ? cache->at(*path) : ScanCache::Where{AT_FDCWD, path->c_str()};
    UniqueFd fd(::openat(w.fd, w.rest, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            e.lastResult = "Hе звонили"_cp;
        } else {
            logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", path->c_str(),
                                    errorText(errno).c_str()));
            e.lastResult = "Ошибка"_cp;
        }
        return;
    }
    std::string bytes;
    char buf[512]; // a record is at most 260 bytes; more is not read
    ssize_t n;
    int err = 0;
    // Read until the record is whole (counters, length byte and text), so that the usual
    // record takes one read and no second one to see the end.
    auto whole = [&] {
        return bytes.size() >= 5 && bytes.size() >= 5u + static_cast<unsigned char>(bytes[4]);
    };
    while (bytes.size() < 260 && !whole() && (n = ::read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    TryRecord r;
    if (err || !parseTry(bytes, r)) {
        logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", path->c_str(),
                                errorText(err ? err : ENODATA).c_str()));
        ::unlink(path->c_str());
        e.lastResult = "Ошибка"_cp;
        return;
    }
    e.connects = r.connects;
    e.failures = r.failures;
    e.lastResult = r.lastResult.empty() ? std::string("Ошибка"_cp) : r.lastResult;
}

void Queue::recordAttempt(QueueEntry& e, const std::string& result, bool connected) {
    e.lastResult = beginsNoCase(result, "Connect ") ? result.substr(8) : result;
    if (connected) {
        ++e.connects;
        e.failures = 0;
    } else {
        ++e.failures;
    }
    if (Slot* s = slotOf(e)) keep(e, *s);
    if (e.displayRow) drawEntry(e, e.displayRow);
    auto path = outbound_.filePath(e, "try");
    if (!path) return;
    createDirectoriesFor(*path);
    std::string bytes = formatTry({e.connects, e.failures, e.lastResult});
    UniqueFd fd(openForWriting(*path, true));
    if (!fd) {
        logMessage(log_,
                   CP_FMT("Hевозможно откpыть `%s' - %s", path->c_str(), errorText(errno).c_str()));
        return;
    }
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    int err = n < 0 ? errno : 0;
    fd.reset();
    if (n != static_cast<ssize_t>(bytes.size())) {
        logMessage(log_, CP_FMT("Hевозможно записать в `%s' - %s", path->c_str(),
                                errorText(err ? err : ENOSPC).c_str()));
        ::unlink(path->c_str());
    }
}

void Queue::scanEntry(QueueEntry& e, bool popup) {
    if (popup)
        view_.scanPopupOpen(e.text());
    else
        view_.actionLine(std::string("Сканиpую:"_cp) + " " + e.text());
    scanWith(e, nullptr, outbound_.baseName(e));
    if (Slot* s = slotOf(e)) keep(e, *s);
    if (popup) view_.scanPopupClose();
}

void Queue::scanWith(QueueEntry& e, ScanCache* shared, const std::optional<std::string>& base) {
    ScanCache local(false);
    ScanCache& cache = shared ? *shared : local;
    e.clearSizes();

    if (e.crashBox) cache.addBox(e, *e.crashBox, Crash);
    if (e.normalBox) cache.addBox(e, *e.normalBox, Normal);
    if (e.holdBox) cache.addBox(e, *e.holdBox, Hold);

    if (base) {
        const std::string& dir = cache.resolve(outbound_, directoryOf(*base));
        std::string stem = lowerAscii(fileName(*base).substr(0, 8));
        bool crashList = false, normalList = false;
        auto sumList = [&](const std::string& path, int flavour) {
            auto onLine = [&](std::string& raw) {
                // As the list is read when it is sent; lines already sent count nothing.
                const ListLine line = parseListLine(raw);
                if (line.name.empty() || line.prefix == '~') return;
                std::int64_t size = cache.listedSize(line.name);
                if (size >= 0) addSized(e, flavour, line.name, size);
            };
            auto onLong = [&] { // cannot name a file: skipped
                logMessage(log_, CP_FMT("Слишком длинная строка в `%s' пропущена", path.c_str()));
            };
            ScanCache::Where w = cache.at(path);
            if (int err = readLines(w.fd, w.rest, kListLineLimit, onLine, onLong))
                logMessage(log_, CP_FMT("Hевозможно откpыть %s - %s", path.c_str(),
                                        errorText(err).c_str()));
        };
        {
            for (const DirEntry& f : cache.dir(dir).stem(stem)) {
                if (f.isDir) continue;
                char letter = upper(f.name[9]);
                char a = upper(f.name[10]), b = upper(f.name[11]);
                std::string path = dir + f.name;
                if (a == 'U' && b == 'T') {
                    int fl = letter == 'C' || letter == 'I'                    ? Crash
                             : letter == 'D' || letter == 'N' || letter == 'O' ? Normal
                             : letter == 'H'                                   ? Hold
                                                                               : 0;
                    if (fl) {
                        std::int64_t size = cache.withStat ? f.size : fileSize(path);
                        if (size > 0)
                            (fl == Crash  ? e.crashMail
                             : fl == Hold ? e.holdMail
                                          : e.normalMail) += size;
                    }
                } else if (a == 'L' && b == 'O') {
                    if (letter == 'C' || letter == 'I') {
                        sumList(path, Crash);
                        crashList = true;
                    } else if (letter == 'D' || letter == 'F' || letter == 'N') {
                        sumList(path, Normal);
                        normalList = true;
                    } else if (letter == 'H') {
                        sumList(path, Hold);
                    }
                } else if (letter == 'R' && a == 'E' && b == 'Q') {
                    e.request = std::max<std::int64_t>(cache.withStat ? f.size : fileSize(path), 0);
                }
            }
        }
        if (crashList && e.crashTotal() == 0)
            e.poll = 3;
        else if (normalList && !crashList && e.normalTotal() == 0)
            e.poll = 2;
    }

    auto box = tboxName(e);
    const std::string& root = outbound_.options().tBoxes;
    if (box && !root.empty()) {
        if (const auto* dirs = cache.boxDirs(root, *box)) {
            for (const std::string& d : *dirs) {
                int fl = tboxSuffixFlavour(d.size() == 12 ? d[11] : 0);
                if (fl < 0) continue;
                cache.addBox(e, root + d + "/", fl == 0 ? Normal : fl);
            }
        }
    }

    if (!e.hasPhone()) e.mode = Hold; // never called; its mail waits for the remote's call
}

// ---------------------------------------------------------------- the queue

// A slot as the call decision and the window line see it (the names of QueueEntry).
struct Queue::SlotView {
    const Queue& queue;
    const Slot& slot;
    const Profile& profile;
    int mode;
    bool enabled;
    std::uint16_t connects, failures;
    IpChoice ipChoice;
    const std::string& lastResult;

    bool hasPhone() const { return slot.hasPhone; }
    bool listedCallable() const { return slot.listedCallable; }
    int maxTry() const { return profile.config ? profile.config->maxTry() : queue.policy_.maxTry; }
    bool isCallableAt(std::time_t t) const {
        if (profile.config) return profile.config->isCallableAt(t);
        // Known from the nodelist alone: its working hours, else the zone mail hour.
        if (!profile.valid) return false;
        return profile.time ? profile.time->inside(t) : queue.policy_.inZmh(t);
    }
    bool ipUnreachable() const {
        return !hasPhone() && (ipChoice == IpChoice::NoHost || ipChoice == IpChoice::BinkpOnly);
    }
    std::string text() const {
        return FIDOAddress(slot.zone, slot.net, slot.node, slot.point).text();
    }
    const NodePolicy& policy() const { return queue.policy_; }
};

Queue::SlotView Queue::view(const Slot& s) const {
    return {*this,
            s,
            profiles_[s.profile],
            s.mode,
            s.enabled,
            s.connects,
            s.failures,
            static_cast<IpChoice>(s.ipChoice),
            results_[s.result]};
}

std::uint32_t Queue::profileFor(const QueueEntry& e, const NodeConfig* configured) {
    const auto next = static_cast<std::uint32_t>(profiles_.size());
    if (configured) {
        auto [it, added] = configProfiles_.try_emplace(configured, next);
        if (added) profiles_.push_back({configured, nullptr, nullptr, false});
        return it->second;
    }
    if (!e.hidden.empty() || e.maxTryOwn != 0) { // not made from the address alone: its own
        auto own = std::make_shared<const NodeConfig>(e);
        profiles_.push_back({own.get(), own, nullptr, false});
        return next;
    }
    // The working hours of an address known only from the nodelist come from its time flags.
    std::string key;
    key += e.isValid() ? '1' : '0';
    key += e.time ? '1' : '0';
    if (e.listed) key += e.listed->timeFlags;
    auto [it, added] = flagProfiles_.try_emplace(std::move(key), next);
    if (added) profiles_.push_back({nullptr, nullptr, e.time, e.isValid()});
    return it->second;
}

std::uint32_t Queue::resultIndex(const std::string& text) {
    auto [it, added] =
        resultIndices_.try_emplace(text, static_cast<std::uint32_t>(results_.size()));
    if (added) results_.push_back(text);
    return it->second;
}

Queue::Slot Queue::pack(const QueueEntry& e, std::uint32_t profile) {
    Slot s;
    s.zone = e.zone;
    s.net = e.net;
    s.node = e.node;
    s.point = e.point;
    s.profile = profile;
    s.hasPhone = e.hasPhone();
    s.listedCallable = e.listedCallable();
    s.ipChoice = static_cast<std::uint8_t>(e.ipChoice);
    s.displayRow = static_cast<std::uint8_t>(e.displayRow);
    keep(e, s);
    return s;
}

void Queue::keep(const QueueEntry& e, Slot& s) {
    s.sizes = e;
    s.result = resultIndex(e.lastResult);
    s.connects = e.connects;
    s.failures = e.failures;
    s.mode = static_cast<std::uint8_t>(e.mode);
    s.enabled = e.enabled;
}

void Queue::fill(QueueEntry& e, const Slot& s) const {
    static_cast<QueueSizes&>(e) = s.sizes;
    e.mode = s.mode;
    e.enabled = s.enabled;
    e.connects = s.connects;
    e.failures = s.failures;
    e.lastResult = results_[s.result];
    e.displayRow = s.displayRow;
}

QueueEntry& Queue::entryAt(std::size_t i) const {
    const Slot& s = slots_[i];
    std::unique_ptr<QueueEntry>& e = live_[addressKey(s)];
    if (!e) {
        const Profile& p = profiles_[s.profile];
        const FIDOAddress a(s.zone, s.net, s.node, s.point);
        e = std::make_unique<QueueEntry>(p.config ? *p.config : NodeConfig(a, policy_));
    }
    fill(*e, s);
    return *e;
}

Queue::Slot* Queue::slotOf(const QueueEntry& e) {
    auto it = live_.find(addressKey(e));
    if (it == live_.end() || it->second.get() != &e) return nullptr;
    const std::size_t i = lowerBound(e);
    return i < slots_.size() ? &slots_[i] : nullptr;
}

void Queue::clearEntries() {
    slots_.clear();
    live_.clear();
    profiles_.clear();
    configProfiles_.clear();
    flagProfiles_.clear();
    results_.clear();
    resultIndices_.clear();
}

std::size_t Queue::lowerBound(const FIDOAddress& a) const {
    const std::uint64_t key = addressKey(a);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), key,
                               [](const Slot& s, std::uint64_t k) { return addressKey(s) < k; });
    return static_cast<std::size_t>(it - slots_.begin());
}

QueueEntry* Queue::find(const FIDOAddress& a) {
    const std::size_t i = lowerBound(a);
    if (i >= slots_.size()) return nullptr;
    const Slot& s = slots_[i];
    if (s.zone != a.zone || s.net != a.net || s.node != a.node || s.point != a.point)
        return nullptr;
    return &entryAt(i);
}

bool Queue::add(QueueEntry entry) {
    std::size_t i = lowerBound(entry);
    if (i < slots_.size() && slots_[i].zone == entry.zone && slots_[i].net == entry.net &&
        slots_[i].node == entry.node && slots_[i].point == entry.point)
        return false;
    if (entry.effectiveFlavour() == Crash) crashPending_ = true;
    // An added entry keeps its own configuration.
    auto own = std::make_shared<const NodeConfig>(entry);
    const auto profile = static_cast<std::uint32_t>(profiles_.size());
    profiles_.push_back({own.get(), own, nullptr, false});
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), pack(entry, profile));
    if (cursor_ >= static_cast<int>(i)) ++cursor_;
    if (cursor_ < 0) cursor_ = 0;
    return true;
}

void Queue::remove(std::size_t index) {
    if (index >= slots_.size()) return;
    const Slot& s = slots_[index];
    live_.erase(addressKey(s));
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
    if (slots_.empty())
        cursor_ = -1;
    else if (cursor_ > static_cast<int>(index) || cursor_ >= static_cast<int>(slots_.size()))
        --cursor_;
    adjustTop();
}

void Queue::addFrom(const FIDOAddress& address, ScanCache& cache) {
    // Each address is made and scanned once per rescan; the entries are sorted at the end.
    if (!cache.seen.insert(addressKey(address)).second) return;
    QueueEntry e = configFor(address);
    // The ".try" file is looked for in the listing of its directory.
    std::optional<std::string> tryPath;
    const std::optional<std::string> base = outbound_.baseName(e);
    if (base) {
        const std::string& dir = cache.resolve(outbound_, directoryOf(*base));
        tryPath = cache.existing(dir, fileName(*base), "try");
    }
    readTryAt(e, tryPath ? &*tryPath : nullptr, &cache);
    view_.actionLine(std::string("Сканиpую:"_cp) + " " + e.text());
    scanWith(e, &cache, base);
    if (e.isEmpty()) return;
    if (e.effectiveFlavour() == Crash) crashPending_ = true;
    slots_.push_back(pack(e, profileFor(e, systems_.find(address))));
}

void Queue::rescan() {
    view_.setAction("Сканирование"_cp);
    std::optional<FIDOAddress> remembered;
    if (cursor_ >= 0 && cursor_ < static_cast<int>(slots_.size())) {
        const Slot& s = slots_[static_cast<std::size_t>(cursor_)];
        remembered = FIDOAddress(s.zone, s.net, s.node, s.point);
    }
    const std::size_t before = slots_.size(); // the size of the last queue, as a hint
    clearEntries();
    crashPending_ = false;
    cursor_ = -1;
    view_.actionLine("Сканиpую:"_cp);
    auto start = std::chrono::steady_clock::now();

    ScanCache cache(true);
    cache.seen.reserve(before + before / 4);
    slots_.reserve(before);
    if (!outbound_.options().tBoxes.empty()) cache.anchor(outbound_.options().tBoxes);
    // Node boxes of the configured systems.
    systems_.forEach([&](const NodeConfig& c) {
        if (c.hasBoxes()) addFrom(c, cache);
    });

    // The outbound tree: the root and its sibling zone directories.
    for (const ZoneDirectory& z : outbound_.zoneDirectories()) {
        const std::uint16_t zone = z.zone;
        const std::string& zdir = z.path;
        // The names found here need no second look-up when the entries are scanned.
        const std::string zkey = outbound_.zoneDirectory(zone);
        const bool seed = lowerAscii(zkey) == lowerAscii(zdir);
        if (seed) cache.resolved.emplace(zkey, zdir);
        cache.anchor(zdir);
        for (const DirEntry& f : cache.dir(zdir).entries) {
            std::uint16_t net, node;
            if (!parseHexPair(f.name, net, node)) continue;
            std::string_view ext = std::string_view(f.lower).substr(9);
            if (f.isDir) {
                if (ext != "pnt") continue;
                if (seed) cache.resolved.emplace(zkey + f.lower + "/", zdir + f.name + "/");
                for (const DirEntry& p : cache.dir(zdir + f.name + "/").entries) {
                    std::uint16_t hi, point;
                    if (p.isDir || !parseHexPair(p.name, hi, point)) continue;
                    if (!outboundFileKind(std::string_view(p.name).substr(9))) continue;
                    addFrom(FIDOAddress(zone, net, node, point), cache);
                }
            } else if (outboundFileKind(ext)) {
                addFrom(FIDOAddress(zone, net, node), cache);
            }
        }
    }

    // File boxes.
    const std::string& boxes = outbound_.options().tBoxes;
    if (!boxes.empty()) {
        for (const auto& d : listDirectory(boxes, false)) {
            FIDOAddress a;
            char suffix;
            if (d.isDir && parseBoxName(d.name, a, suffix)) addFrom(a, cache);
        }
    }

    std::sort(slots_.begin(), slots_.end(),
              [](const Slot& a, const Slot& b) { return addressKey(a) < addressKey(b); });
    slots_.shrink_to_fit();

    auto secs = static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
    logMessage(log_, CP_FMT("!Пpосканиpовано %lu, %02lu:%02lu",
                            static_cast<unsigned long>(slots_.size()), secs / 60, secs % 60));
    view_.actionLine("Действие:"_cp);
    view_.actionLine2("");
    view_.setAction(nullptr);

    cursor_ = -1;
    if (remembered) {
        const std::size_t i = lowerBound(*remembered);
        if (i < slots_.size() && addressKey(slots_[i]) == addressKey(*remembered))
            cursor_ = static_cast<int>(i);
    }
    if (cursor_ < 0 && !slots_.empty()) cursor_ = 0;
    adjustTop();
    drawQueue();
}

void Queue::adjustTop() {
    top_ = std::max(cursor_, 0);
    const int height = view_.queueHeight();
    while (top_ > 0 && static_cast<int>(slots_.size()) < height + top_ - 1)
        --top_;
}

void Queue::findCrashPending() {
    const std::time_t now = policy_.now();
    crashPending_ = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
        return s.sizes.flavourFor(s.mode) == Crash && callNow(view(s), s.sizes, now);
    });
}

void Queue::advance() {
    if (slots_.empty()) {
        cursor_ = -1;
        return;
    }
    cursor_ = cursor_ + 1 >= static_cast<int>(slots_.size()) ? 0 : cursor_ + 1;
    adjustTop();
}

void Queue::moveCursor(int delta) {
    if (slots_.empty()) return;
    const int last = static_cast<int>(slots_.size()) - 1;
    cursor_ = std::clamp(cursor_ + delta, 0, last);
    const int height = view_.queueHeight();
    if (cursor_ < top_)
        top_ = cursor_;
    else if (height > 0 && cursor_ >= top_ + height)
        top_ = cursor_ - height + 1;
}

QueueEntry* Queue::nextToCall() {
    findCrashPending();
    if (slots_.empty()) return nullptr;
    if (cursor_ < 0) cursor_ = 0;
    const std::time_t now = policy_.now();
    for (std::size_t step = 0; step < slots_.size(); ++step) {
        const Slot& s = slots_[static_cast<std::size_t>(cursor_)];
        if (callNow(view(s), s.sizes, now) &&
            (!crashPending_ || s.sizes.flavourFor(s.mode) == Crash))
            return &entryAt(static_cast<std::size_t>(cursor_));
        advance();
    }
    return nullptr;
}

bool Queue::scrollUp() {
    if (top_ <= 0) return false;
    --top_;
    drawQueue();
    return true;
}

bool Queue::scrollDown() {
    if (top_ + view_.queueHeight() >= static_cast<int>(slots_.size())) return false;
    ++top_;
    drawQueue();
    return true;
}

void Queue::endBrowse() {
    adjustTop();
    drawQueue();
}

void Queue::drawEntry(const QueueEntry& e, int row) {
    std::string text = e.line(policy_.now());
    if (cursor_ >= 0 && static_cast<std::size_t>(cursor_) < slots_.size() &&
        slotOf(e) == &slots_[static_cast<std::size_t>(cursor_)])
        text[0] = '\x10'; // right-pointing triangle
    view_.queueRow(row, text, e.colour());
}

void Queue::drawQueue() {
    view_.queueClear();
    view_.queueHeader(
        "  Адрес        Попыток     Срочно         Обычно         Никогда    Итог"_cp);
    for (Slot& s : slots_)
        s.displayRow = 0;
    if (slots_.empty()) {
        view_.queueEmpty("* Очередь пуста *"_cp);
        view_.queueMarks(false, false);
        return;
    }
    const int height = view_.queueHeight();
    const std::time_t now = policy_.now();
    int row = 2;
    std::size_t i = static_cast<std::size_t>(std::max(top_, 0));
    for (; i < slots_.size() && row < height + 2; ++i, ++row) {
        Slot& s = slots_[i];
        s.displayRow = static_cast<std::uint8_t>(row);
        std::string text = lineOf(view(s), s.sizes, now);
        if (static_cast<int>(i) == cursor_) text[0] = '\x10'; // right-pointing triangle
        view_.queueRow(row, text, colourOf(s.sizes.flavourFor(s.mode)));
    }
    view_.queueMarks(top_ > 0, i < slots_.size());
    // The entries handed out see where they are shown.
    for (auto& [key, e] : live_) {
        const std::size_t at = lowerBound(*e);
        e->displayRow =
            at < slots_.size() && addressKey(slots_[at]) == key ? slots_[at].displayRow : 0;
    }
}

} // namespace kolok
