#include "mailflow/request_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/helpers.h"
#include "mailflow/session_flags.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace kolok {

namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
void padTo(std::string& text, std::size_t lineStart, std::size_t width) {
    const std::size_t used = text.size() - lineStart;
    if (used < width) text.append(width - used, ' ');
}

// "*" and "?" over the whole name, without regard to case (iterative, no backtracking blow-up).
bool globNoCase(std::string_view p, std::string_view n) {
    std::size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starN = ni;
        } else if (pi < p.size() && (p[pi] == '?' || lowerAscii(p[pi]) == lowerAscii(n[ni]))) {
            ++pi;
            ++ni;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool hasWildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

std::string realPathOf(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

// Whether the resolved path lies in the resolved root directory.
bool inside(const std::string& resolved, const std::string& root) {
    if (resolved.empty() || root.empty()) return false;
    if (root == "/") return true;
    return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
           resolved[root.size()] == '/';
}

const std::string kNoDescription = "-== No descripton available ==-";

std::string readListFile(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

constexpr const char* kIoError = "I can`t process Your file requst - I/O error:\r\n";

} // namespace

RequestOptions requestOptions(const Settings& s) {
    RequestOptions o;
    const FreqSection& f = s.freq;
    o.FREQ = f.FREQ;
    o.SessionTime = f.SessionTime;
    o.SessionSize = f.SessionSize;
    o.DayTime = f.DayTime;
    o.DaySize = f.DaySize;
    o.WeekTime = f.WeekTime;
    o.WeekSize = f.WeekSize;
    o.MonthTime = f.MonthTime;
    o.MonthSize = f.MonthSize;
    o.aliases = f.aliases;
    o.paths = f.paths;
    if (!f.BaseFile.empty()) o.BaseFile = f.BaseFile;
    o.MinBaud = f.MinBaud;
    o.ASyncProcessor = s.ASyncProcessor();
    return o;
}

bool readLimitedLine(std::FILE* f, std::string& line, std::size_t limit) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < limit) line += static_cast<char>(c);
    }
    return any;
}

std::string requestName(std::string_view line) {
    const std::size_t end = line.find_first_of(" \t\r\n");
    return std::string(line.substr(0, end));
}

std::string_view lastComponent(std::string_view name) {
    const std::size_t at = name.find_last_of("/\\:");
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    if (globNoCase(pattern, name)) return true;
    // DOS: a name without an extension has an empty one after its dot.
    if (name.find('.') == std::string_view::npos) {
        std::string dotted(name);
        dotted += '.';
        return globNoCase(pattern, dotted);
    }
    return false;
}

std::optional<std::string> describeFromList(std::string_view text, std::string_view name) {
    std::optional<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!out) {
            // The name, then a blank (or nothing): a longer name that begins the same is
            // another file.
            if (line.size() < name.size() || !equalNoCase(line.substr(0, name.size()), name) ||
                (line.size() > name.size() && !isBlank(line[name.size()])))
                continue;
            std::size_t i = std::min(line.size(), name.size() + 1);
            while (i < line.size() && isBlank(line[i]))
                ++i;
            out = std::string(line.substr(i));
            continue;
        }
        if (line.size() > kFilesBbsLineLimit) line = line.substr(0, kFilesBbsLineLimit);
        if (line.empty() || !isBlank(line[0])) break;
        std::size_t i = 0;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        *out += '\n';
        out->append(line.substr(i));
    }
    return out;
}

std::string describeFile(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string name(lastComponent(path));
    const auto list = findNameNoCase(dir, "files.bbs");
    if (!list) return kNoDescription;
    auto d = describeFromList(readListFile(dir + *list), name);
    return d ? *d : kNoDescription;
}

std::string emsiEscaped(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c > 126 || c == ']' || c == '}' || c == '\\') {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

RequestServer::RequestServer(Log& log, const Outbound& outbound, const ReplyWriter& reply,
                             RequestOptions options)
    : log_(log), outbound_(outbound), reply_(reply), options_(std::move(options)),
      limits_(log, options_.BaseFile, options_.clock) {}

RequestServer::~RequestServer() {
    waitProcessor();
}

ReplyLimits RequestServer::replyLimits() const {
    ReplyLimits l;
    l.sessionSize = options_.SessionSize;
    l.sessionTime = options_.SessionTime;
    l.daySize = options_.DaySize;
    l.dayTime = options_.DayTime;
    l.weekSize = options_.WeekSize;
    l.weekTime = options_.WeekTime;
    l.monthSize = options_.MonthSize;
    l.monthTime = options_.MonthTime;
    const LimitRecord& r = limits_.record();
    l.dayBytes = r.dayBytes;
    l.daySeconds = r.daySeconds;
    l.weekBytes = r.weekBytes;
    l.weekSeconds = r.weekSeconds;
    l.monthBytes = r.monthBytes;
    l.monthSeconds = r.monthSeconds;
    return l;
}

void RequestServer::writeReply(const std::optional<std::string>& password,
                               const std::string& body) {
    const ReplyLimits l = replyLimits();
    reply_.writeReply(ReplyKind::Freq, &l, password ? password->c_str() : nullptr, remote_.sysop,
                      remote_.main, body);
}

void RequestServer::refuse(const char* logLine, std::string_view body,
                           const std::optional<std::string>& pw) {
    logText(log_, logLine);
    reply_.writeReply(ReplyKind::Freq, nullptr, pw ? pw->c_str() : nullptr, remote_.sysop,
                      remote_.main, body);
}

void RequestServer::processRequest(const std::optional<std::string>& password,
                                   std::uint32_t ourFlags, std::FILE* received) {
    std::string request;
    if (received) {
        std::rewind(received);
        std::string line;
        errno = 0;
        while (readLimitedLine(received, line, kRequestLineLimit)) {
            std::string name = requestName(line);
            if (name.size() >= 12 &&
                equalNoCase(std::string_view(name).substr(name.size() - 4), ".req")) {
                request = std::move(name);
                break;
            }
        }
        if (std::ferror(received))
            logMessage(log_, CP_FMT("Hевозможно пpочитать список пpиятых файлов - %s",
                                    errorText(errno).c_str()));
    }
    struct stat st {};
    if (request.empty() || ::stat(request.c_str(), &st) != 0) {
        limits_.restore();
        return;
    }
    indexes_.clear();
    indexes_.resize(options_.paths.size());

    if (options_.FREQ == 2 && !remote_.protectedSession) {
        refuse("Файловые запpосы только для парольных линков"_cp,
               "File request on my system is allowed ONLY for protected links.\r\nSorry.\r\n\r\n",
               password);
    } else if (options_.FREQ == 1 && !remote_.listed) {
        refuse("Файловые запpосы только для известных систем"_cp,
               "File request on my system is allowed ONLY for listed systems.\r\nSorry.\r\n\r\n",
               password);
    } else if (ourFlags & SessionFlags::NRQ) {
        refuse("Файловые запpосы не поддеpживаются"_cp,
               "My system doesn`t support file request.\r\nSorry.\r\n\r\n", password);
    } else if (ourFlags & SessionFlags::HRQ) {
        refuse("Сейчас не вpемя для файловых запpосов"_cp,
               "My system doesn`t support file request at this time.\r\nSorry.\r\n\r\n", password);
    } else if (options_.MinBaud && remote_.connectSpeed < options_.MinBaud) {
        refuse("Скоpость соединения мала для файловых запpсов"_cp,
               "Sorry, Your modem too slow for file request from my system.\r\nYou was connected "
               "as " +
                   emsiEscaped(remote_.connectText) + "\r\n\r\n",
               password);
    } else {
        std::string reply;
        std::FILE* in = std::fopen(request.c_str(), "rb");
        if (!in) {
            const int err = errno;
            logMessage(log_, CP_FMT("Hевозможно откpыть `%s' - %s", request.c_str(),
                                    errorText(err).c_str()));
            reply = kIoError + errorText(err) + "\r\nSorry.";
        } else {
            const auto rlo = outbound_.filePath(remote_.main, "rlo");
            std::FILE* list = nullptr;
            int err = ENOENT;
            if (rlo) {
                MAKEFILEPATH(*rlo);
                list = std::fopen(rlo->c_str(), "w");
                err = errno;
            }
            if (!list) {
                logMessage(log_, CP_FMT("Hевозможно создать `%s' - %s", rlo.value_or("").c_str(),
                                        errorText(err).c_str()));
                reply = kIoError + errorText(err) + "\r\nSorry.";
            } else {
                limits_.load(remote_.main);
                std::string line;
                bool first = true;
                while (readLimitedLine(in, line, kRequestLineLimit)) {
                    const std::string name = requestName(line);
                    if (name.empty()) continue;
                    answerLine(name, first, reply, list);
                    first = false;
                }
                std::fclose(list);
            }
            std::fclose(in);
        }
        writeReply(password, reply);
    }
    indexes_.clear();
    limits_.restore();
    if (::unlink(request.c_str()) != 0)
        logMessage(log_, CP_FMT("Hевозможно удалить `%s' - %s", request.c_str(),
                                errorText(errno).c_str()));
}

void RequestServer::answerLine(const std::string& name, bool first, std::string& reply,
                               std::FILE* list) {
    if (!first) reply += "\r\n";
    const std::size_t lineStart = reply.size();
    reply += name;
    logMessage(log_, CP_FMT("Поиск `%s'", name.c_str()));
    bool firstFile = true;
    for (const Alias& a : options_.aliases) {
        if (!a.name || !equalNoCase(*a.name, name)) continue;
        const std::string path = resolvePathNoCase(a.path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        addFile(path, st.st_size, nullptr, firstFile, reply, list);
    }
    if (firstFile) {
        const std::string_view wanted = lastComponent(name);
        if (!wanted.empty() && wanted != "." && wanted != "..") {
            const bool wild = hasWildcard(wanted);
            const std::string key = lowered(wanted);
            for (std::size_t i = 0; i < options_.paths.size(); ++i) {
                DirIndex& index = indexOf(i);
                std::vector<std::size_t> hits;
                if (wild) {
                    for (std::size_t k = 0; k < index.files.size(); ++k)
                        if (wildcardMatch(wanted, index.files[k].name)) hits.push_back(k);
                } else {
                    auto [b, e] = index.byName.equal_range(key);
                    for (auto it = b; it != e; ++it)
                        hits.push_back(it->second);
                    std::sort(hits.begin(), hits.end());
                }
                for (std::size_t k : hits) {
                    Directory& d = index.dirs[index.files[k].dir];
                    const std::string path = d.path + index.files[k].name;
                    struct stat st {};
                    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                    addFile(path, st.st_size, &d, firstFile, reply, list);
                }
            }
        }
    }
    if (firstFile) {
        padTo(reply, lineStart, 32);
        reply += "-== File not found ==-\r\n";
    }
}

void RequestServer::addFile(const std::string& path, std::int64_t size, Directory* dir,
                            bool& firstFile, std::string& reply, std::FILE* list) {
    if (firstFile) reply += " as:\r\n";
    firstFile = false;
    const std::size_t lineStart = reply.size();
    const std::string shown(lastComponent(path));
    char field[320];
    std::snprintf(field, sizeof field, "%-12s %11lld", shown.c_str(), static_cast<long long>(size));
    reply += field;
    padTo(reply, lineStart, 32);

    const auto S = static_cast<std::uint64_t>(size);
    const std::uint32_t speed10 = remote_.connectSpeed / 10;
    const std::uint64_t E = speed10 ? S / speed10 : 0;
    const LimitRecord& r = limits_.record();
    struct Check {
        std::uint32_t limit;
        std::uint64_t factor, used, add;
        const char* text;
    };
    const Check checks[] = {
        {options_.SessionTime, 60, limits_.sessionSeconds(), E,
         "-== Session TIME limit exceeded ==-"},
        {options_.SessionSize, 1024, limits_.sessionBytes(), S,
         "-== Session SIZE limit exceeded ==-"},
        {options_.DayTime, 60, r.daySeconds, E, "-== Day TIME limit exceeded ==-"},
        {options_.DaySize, 1024, r.dayBytes, S, "-== Day SIZE limit exceeded ==-"},
        {options_.WeekTime, 60, r.weekSeconds, E, "-== Week TIME limit exceeded ==-"},
        {options_.WeekSize, 1024, r.weekBytes, S, "-== Week SIZE limit exceeded ==-"},
        {options_.MonthTime, 60, r.monthSeconds, E, "-== Month TIME limit exceeded ==-"},
        {options_.MonthSize, 1024, r.monthBytes, S, "-== Month SIZE limit exceeded ==-"},
    };
    for (const Check& c : checks) {
        if (c.limit && static_cast<std::uint64_t>(c.limit) * c.factor < c.add + c.used) {
            reply += c.text;
            reply += "\r\n";
            return;
        }
    }
    std::string description;
    if (!dir) {
        description = describeFile(path);
    } else {
        if (!dir->list)
            dir->list = dir->filesBbs.empty() ? "" : readListFile(dir->path + dir->filesBbs);
        auto d = describeFromList(*dir->list, shown);
        description = d ? *d : kNoDescription;
    }
    std::size_t column = 32;
    const std::string indent = "\r\n" + std::string(32, ' ');
    for (char ch : description) {
        if (ch == '\n') {
            reply += indent;
            column = 32;
            continue;
        }
        if (column >= 78) {
            reply += indent;
            column = 32;
        }
        reply += ch;
        ++column;
    }
    std::fprintf(list, "%s\n", path.c_str());
    limits_.add(E, S);
    reply += "\r\n";
}

RequestServer::DirIndex& RequestServer::indexOf(std::size_t i) {
    DirIndex& index = indexes_[i];
    if (!index.built) {
        index.built = true;
        const Alias& a = options_.paths[i];
        std::string dir = a.path;
        if (dir.empty()) dir = "./";
        if (dir.back() != '/') dir += '/';
        const std::string root = realPathOf(dir);
        if (!root.empty()) indexDirectory(root, dir, a.tree != 0, index, 0);
        index.byName.reserve(index.files.size());
        for (std::size_t k = 0; k < index.files.size(); ++k)
            index.byName.emplace(index.files[k].lower, k);
    }
    return index;
}

void RequestServer::indexDirectory(const std::string& root, const std::string& dir, bool tree,
                                   DirIndex& index, int depth) {
    std::vector<std::string> files, subdirs;
    const std::size_t self = index.dirs.size();
    index.dirs.push_back(Directory{dir, {}, std::nullopt});
    readDirectory(dir, [&](std::string_view name, EntryType type, int dirFd) {
        // A name with a control character cannot be one line of the answer list (a line end
        // in it would add a line of its own).
        for (char c : name)
            if (static_cast<unsigned char>(c) < ' ') return;
        if (type == EntryType::Regular) {
            files.emplace_back(name);
        } else if (type == EntryType::Directory) {
            if (tree) subdirs.emplace_back(name);
        } else if (type == EntryType::Unknown) {
            std::string n(name);
            struct stat st {};
            if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISREG(st.st_mode)) {
                files.push_back(std::move(n));
            } else if (S_ISDIR(st.st_mode)) {
                if (tree) subdirs.push_back(std::move(n));
            } else if (S_ISLNK(st.st_mode)) {
                // A link is served only when it leads to a file inside the directory entry;
                // linked directories are not entered.
                if (inside(realPathOf(dir + n), root)) {
                    struct stat target {};
                    if (::fstatat(dirFd, n.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode))
                        files.push_back(std::move(n));
                }
            }
        }
    });
    std::sort(files.begin(), files.end());
    for (std::string& f : files) {
        Entry e;
        e.lower = lowered(f);
        if (e.lower == "files.bbs" && (index.dirs[self].filesBbs.empty() || f == "files.bbs"))
            index.dirs[self].filesBbs = f;
        e.name = std::move(f);
        e.dir = self;
        index.files.push_back(std::move(e));
    }
    if (!tree || depth >= 64) return;
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& s : subdirs)
        indexDirectory(root, dir + s + "/", true, index, depth + 1);
}

bool RequestServer::accountSent(const std::optional<std::string>& password, std::string_view name,
                                std::int64_t bytes, std::int64_t seconds) {
    const auto b = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
    limits_.add(s, b);
    if (b == 0 && s == 0) return false;
    const LimitRecord& r = limits_.record();
    struct Check {
        std::uint32_t limit;
        std::uint64_t used;
        const char* log;
        const char* text;
    };
    const Check checks[] = {
        {options_.SessionTime, limits_.sessionSeconds(),
         "Пpевышение лимита вpемени на сессию, стоп"_cp,
         "Session TIME limit exceeded, last sent file `"},
        {options_.DayTime, r.daySeconds, "Пpевышение лимита вpемени на день, стоп"_cp,
         "Day TIME limit exceeded, last sent file `"},
        {options_.WeekTime, r.weekSeconds, "Пpевышение лимита вpемени на неделю, стоп"_cp,
         "Week TIME limit exceeded, last sent file `"},
        {options_.MonthTime, r.monthSeconds, "Пpевышение лимита вpемени на месяц, стоп"_cp,
         "Month TIME limit exceeded, last sent file `"},
    };
    for (const Check& c : checks) {
        if (c.limit && static_cast<std::uint64_t>(c.limit) * 60 < c.used) {
            logText(log_, c.log);
            std::string body = c.text;
            body += lastComponent(name);
            body += "' The rest file(s) was ignored.\r\nSorry, Line too bad.\r\n\r\n";
            writeReply(password, body);
            return true;
        }
    }
    return false;
}

int RequestServer::startAsyncProcessor(const std::optional<std::string>& password,
                                       std::uint32_t ourFlags, std::FILE* received) {
    waitProcessor();
    done_ = std::make_unique<EventSemaphore>();
    try {
        thread_ = std::thread([this, password, ourFlags, received] {
            logMessage(log_, CP_FMT("Thread %d: Запущен пpоцессоp запpосов", currentThreadId()));
            processRequest(password, ourFlags, received);
            done_->post();
        });
    } catch (const std::system_error& e) {
        logMessage(log_, CP_FMT("Hевозможно создать thread пpоцессоpа запpосов - %s", e.what()));
        logText(log_, "Запpосы обpаботать невозможно"_cp);
        reply_.writeReply(ReplyKind::Freq, nullptr, password ? password->c_str() : nullptr,
                          remote_.sysop, remote_.main,
                          "Sorry, my system doesn`t process Your file-request becouse system "
                          "error was encountred - thread start failure\r\n\r\n");
        done_.reset();
        return -1;
    }
    return 0;
}

void RequestServer::waitProcessor() {
    if (!done_) return;
    done_->wait();
    if (thread_.joinable()) thread_.join();
    done_.reset();
}

} // namespace kolok
