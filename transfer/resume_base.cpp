#include "transfer/resume_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/file_kind.h"
#include "core/helpers.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "transfer/receive_names.h"

namespace kolok {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void putName(std::uint8_t* p, const std::string& s) {
    std::memset(p, 0, ResumeRecord::kNameField);
    std::memcpy(p, s.data(),
                s.size() < ResumeRecord::kNameField - 1 ? s.size() : ResumeRecord::kNameField - 1);
}

std::string getName(const std::uint8_t* p) {
    std::size_t n = 0;
    while (n < ResumeRecord::kNameField - 1 && p[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool statFile(const std::string& p, struct stat& st) {
    return ::stat(p.c_str(), &st) == 0;
}

} // namespace

void ResumeRecord::encode(std::uint8_t* out) const {
    out[0] = inUse;
    put32(out + 1, lastUpdate);
    put32(out + 5, static_cast<std::uint32_t>(fileTime));
    put32(out + 9, static_cast<std::uint32_t>(size));
    putName(out + 13, tempName);
    putName(out + 313, targetName);
}

ResumeRecord ResumeRecord::decode(const std::uint8_t* in) {
    ResumeRecord r;
    r.inUse = in[0];
    r.lastUpdate = get32(in + 1);
    r.fileTime = static_cast<std::int32_t>(get32(in + 5));
    r.size = static_cast<std::int32_t>(get32(in + 9));
    r.tempName = getName(in + 13);
    r.targetName = getName(in + 313);
    return r;
}

std::uint32_t ResumeBase::systemNow() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

ResumeBase::~ResumeBase() {
    if (checkThread_.joinable()) checkThread_.join();
}

void ResumeBase::trace(const char* format, ...) {
    if (format[0] == '?' && !options_.ZDebug) return;
    char line[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_.post(line);
}

// ---- base file ----

int ResumeBase::openBase(int open) {
    if (open) {
        if (base_) {
            trace("%s", "Ошибка: openBase( 1 ) база открыта!"_cp);
            return 0;
        }
        trace("?openBase: open a base");
        const char* name = options_.BaseName.c_str();
        UniqueFd fd(::open(name, O_RDWR | O_CREAT, 0666));
        if (fd) {
            base_.reset(::fdopen(fd.get(), "r+b"));
            if (base_) fd.release(); // the stream closes it
        }
        if (!base_) {
            trace(CP_FMT("Невозможно открыть файловую базу `%s' - %s", name, std::strerror(errno)));
            return 1;
        }
        if (std::setvbuf(base_.get(), nullptr, _IONBF, 0) != 0)
            trace("%s", "Hевозможно установить буфеp на файловую базу"_cp);
        return 0;
    }
    if (!base_) {
        trace("%s", "Ошибка: openBase( 0 ) база закрыта!"_cp);
        return 0;
    }
    trace("?openBase: close a base");
    base_.reset();
    return 0;
}

bool ResumeBase::writeRecordAt(long position, const ResumeRecord& record) {
    std::uint8_t raw[ResumeRecord::kSize];
    record.encode(raw);
    if (std::fseek(base_.get(), position, SEEK_SET) != 0 ||
        std::fwrite(raw, 1, sizeof raw, base_.get()) != sizeof raw) {
        trace(CP_FMT("Невозможно записать в файловую базу `%s' - %s", options_.BaseName.c_str(),
                     std::strerror(errno)));
        return false;
    }
    std::fflush(base_.get());
    return true;
}

int ResumeBase::addToBase(ResumeRecord& record) {
    trace("?addToBase: started");
    if (!base_) {
        trace("%s", "Ошибка: addToBase() база закрыта!"_cp);
        return -1;
    }
    std::rewind(base_.get());
    long pos = 0;
    bool found = false;
    for (;;) {
        std::uint8_t raw[ResumeRecord::kSize];
        std::size_t n = std::fread(raw, 1, sizeof raw, base_.get());
        trace("?addToBase: %lu bytes readed at %lu", static_cast<unsigned long>(n),
              static_cast<unsigned long>(pos));
        if (n == 0) break;
        if (n != sizeof raw) {
            trace(CP_FMT("addToBase: Невозможно прочитать из файловой базы `%s' - %s",
                         options_.BaseName.c_str(), std::strerror(errno ? errno : EIO)));
            return -1;
        }
        if (raw[0] == 0) {
            found = true;
            trace("?addToBase: empty entry at %lu", static_cast<unsigned long>(pos));
            break;
        }
        pos += static_cast<long>(sizeof raw);
    }
    if (!found)
        trace("?addToBase: no empty entry, add at %lu (EOF)", static_cast<unsigned long>(pos));
    record.inUse = 1;
    record.lastUpdate = now();
    char temp[40];
    std::snprintf(temp, sizeof temp, "Temp/%08lx.%03lx", static_cast<unsigned long>(now()),
                  static_cast<unsigned long>((pos / 4) & 0xFFF));
    record.tempName = dirOf(record.targetName) + temp;
    if (!writeRecordAt(pos, record)) return -1;
    recordPos_ = pos;
    trace("?addToBase: add at %lu", static_cast<unsigned long>(pos));
    return 0;
}

int ResumeBase::removeFromBase() {
    trace("?removeFromBase: started");
    if (!base_) {
        trace("%s", "Ошибка: removeFromBase() база закрыта!"_cp);
        return -1;
    }
    std::uint8_t zero = 0;
    if (std::fseek(base_.get(), recordPos_, SEEK_SET) != 0 ||
        std::fwrite(&zero, 1, 1, base_.get()) != 1) {
        trace(CP_FMT("Невозможно записать в файловую базу `%s' - %s", options_.BaseName.c_str(),
                     std::strerror(errno)));
        return -1;
    }
    std::fflush(base_.get());
    current_.inUse = 0;
    trace("?removeFromBase: remove at %lu", static_cast<unsigned long>(recordPos_));
    return 0;
}

int ResumeBase::findInBase(std::int64_t size, std::int32_t time, const std::string& name) {
    trace("?findInBase: started");
    if (!base_) {
        trace(CP_FMT("Ошибка: findInBase( \"%s\", %ld, %ld ) база закрыта!", name.c_str(),
                     static_cast<long>(time), static_cast<long>(size)));
        return -1;
    }
    std::rewind(base_.get());
    long pos = 0;
    for (;;) {
        std::uint8_t raw[ResumeRecord::kSize];
        std::size_t n = std::fread(raw, 1, sizeof raw, base_.get());
        trace("?findInBase: %lu bytes readed at %lu", static_cast<unsigned long>(n),
              static_cast<unsigned long>(pos));
        if (n == 0) break;
        if (n != sizeof raw) {
            trace(CP_FMT("findInBase: Невозможно прочитать из файловой базы `%s' - %s",
                         options_.BaseName.c_str(), std::strerror(errno ? errno : EIO)));
            return -1;
        }
        ResumeRecord r = ResumeRecord::decode(raw);
        struct stat st {};
        if (r.inUse && r.fileTime == time && r.size == static_cast<std::int32_t>(size) &&
            ::strncasecmp(r.targetName.c_str(), name.c_str(), 299) == 0 &&
            statFile(r.tempName, st)) {
            recordPos_ = pos;
            current_ = r;
            trace("?findInBase: entry found at %lu", static_cast<unsigned long>(pos));
            return 1;
        }
        pos += static_cast<long>(sizeof raw);
    }
    trace("?findInBase: entry NOT found");
    return 0;
}

// ---- start-up check ----

void ResumeBase::startCheck() {
    {
        std::lock_guard<std::mutex> g(checkMutex_);
        checking_ = true;
    }
    checkThread_ = std::thread([this] { checkBase(); });
}

void ResumeBase::waitCheck() {
    std::unique_lock<std::mutex> g(checkMutex_);
    checkDone_.wait(g, [this] { return !checking_; });
}

void ResumeBase::checkBase() {
    auto signal = [this] {
        std::lock_guard<std::mutex> g(checkMutex_);
        checking_ = false;
        checkDone_.notify_all();
    };
    if (options_.BaseName.empty()) {
        signal();
        return;
    }
    trace("%s", "Пpовеpка базы докачки"_cp);
    std::uint64_t t0 = monotonicMs();
    UniqueFd fd(::open(options_.BaseName.c_str(), O_RDWR | O_CREAT, 0666));
    UniqueFile file(fd ? ::fdopen(fd.get(), "r+b") : nullptr);
    if (!file) {
        trace(CP_FMT("Невозможно открыть файловую базу `%s' - %s", options_.BaseName.c_str(),
                     std::strerror(errno)));
        fd.reset();
        signal();
        return;
    }
    fd.release(); // the stream closes it
    std::FILE* f = file.get();
    std::setvbuf(f, nullptr, _IONBF, 0);
    int records = 0, freeSlots = 0, freed = 0;
    long pos = 0;
    for (;;) {
        std::uint8_t raw[ResumeRecord::kSize];
        if (std::fseek(f, pos, SEEK_SET) != 0) break;
        if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) break;
        ++records;
        ResumeRecord r = ResumeRecord::decode(raw);
        struct stat st {};
        if (!r.inUse) {
            ++freeSlots;
        } else if (!statFile(r.tempName, st)) {
            r.inUse = 0;
            r.encode(raw);
            if (std::fseek(f, pos, SEEK_SET) != 0 ||
                std::fwrite(raw, 1, sizeof raw, f) != sizeof raw)
                trace(CP_FMT("Невозможно записать в файловую базу - %s", std::strerror(errno)));
            else
                ++freed;
        }
        pos += static_cast<long>(sizeof raw);
    }
    trace(CP_FMT("База: %lu сек. %d слотов, свободно %d, освобождено %d",
                 static_cast<unsigned long>((monotonicMs() - t0) / 1000), records, freeSlots,
                 freed));
    file.reset();
    signal();
}

// ---- start and end of a file ----

bool ResumeBase::requestForUs(const std::string& baseName) const {
    for (const FIDOAddress& a : options_.Address) {
        char prefix[16];
        if (a.point)
            std::snprintf(prefix, sizeof prefix, "%08x", a.point);
        else
            std::snprintf(prefix, sizeof prefix, "%04x%04x", a.net, a.node);
        if (::strncasecmp(baseName.c_str(), prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

int ResumeBase::startReceiveRecover(ReceiveTarget& target) {
    waitCheck();
    FILETYPE type = FileOther;
    MSGOFFILETYPE(target.path, &type);
    if (type == FileRequest) {
        std::string base = fileOf(target.path);
        if (!requestForUs(base)) {
            trace(CP_FMT("Запрос `%s' не для нас - пропускаем", base.c_str()));
            return 5;
        }
        std::string dir = dirOf(target.path);
        std::string p;
        for (;;) {
            char name[32];
            std::snprintf(name, sizeof name, "%08lx.req", static_cast<unsigned long>(now()));
            p = dir + name;
            capitalize(p);
            if (existingIgnoreCase(p).empty()) break;
            sleepMs(50);
        }
        target.path = p;
        target.finalName = p;
        trace("?startReceiveRecover: .req renamed to `%s'", p.c_str());
    }
    int r = options_.BaseName.empty() ? startPlain(target) : startBase(target);
    if (r == 0 && target.path != target.finalName) {
        // The partial file goes to "Temp/": a link or another user's directory planted there
        // would carry the received data out of the inbound.
        std::string temp = dirOf(target.path);
        if (!temp.empty()) temp.pop_back();
        MAKEPATH(temp);
        if (int e = ownDirectoryState(temp)) {
            trace(CP_FMT("`%s' - не наш каталог (%s): файл не принимаем", temp.c_str(),
                         errorText(e).c_str()));
            r = -1;
        }
    }
    active_ = r == 0;
    return r;
}

int ResumeBase::startBase(ReceiveTarget& target) {
    trace("?startReceiveRecover started");
    target.continueFile = false;
    if (openBase(1) != 0) return -1;
    target.resuming = false;
    wasFileName_ = target.path;
    haveWas_ = true;
    int f = findInBase(target.size, target.time, target.path);
    if (f < 0) {
        openBase(0);
        haveWas_ = false;
        return -1;
    }
    if (f == 1) {
        struct stat st {};
        if (statFile(current_.tempName, st) && st.st_size <= target.size) {
            trace("?startReceiveRecover: resuming");
            target.resuming = true;
            target.path = current_.tempName;
            target.continueFile = true;
            return 0;
        }
        // A partial file longer than the file itself cannot be continued: start over in it.
        target.path = current_.tempName;
        return 0;
    }
    std::string existing = existingIgnoreCase(target.path);
    struct stat st {};
    if (!existing.empty() && statFile(existing, st) && st.st_size == target.size &&
        static_cast<std::int32_t>(st.st_mtime) == target.time) {
        openBase(0);
        haveWas_ = false;
        trace(CP_FMT("Файл `%s' уже у нас есть", target.path.c_str()));
        return 5;
    }
    ResumeRecord rec;
    rec.targetName = target.path;
    rec.fileTime = target.time;
    rec.size = static_cast<std::int32_t>(target.size);
    if (addToBase(rec) != 0) {
        openBase(0);
        haveWas_ = false;
        return -1;
    }
    current_ = rec;
    target.path = rec.tempName;
    trace("?startReceiveRecover: new file");
    return 0;
}

int ResumeBase::startPlain(ReceiveTarget& target) {
    trace("?startReceiveRecoverNew started");
    target.continueFile = false;
    target.resuming = false;
    wasFileName_ = target.path;
    haveWas_ = true;
    std::string existing = existingIgnoreCase(target.path);
    struct stat st {};
    // Name and time alone do not make a file "already here": a file of another size is a
    // different file, and skipping it would lose it at the sender.
    if (!existing.empty() && statFile(existing, st) &&
        static_cast<std::int32_t>(st.st_mtime) == target.time && st.st_size == target.size) {
        haveWas_ = false;
        trace(CP_FMT("Файл `%s' уже у нас есть", target.path.c_str()));
        return 5;
    }
    target.path = dirOf(target.path) + "Temp/" + fileOf(target.path);
    if (statFile(target.path, st)) {
        // The modification time is the sender's after a clean failure; after a crash only the
        // access time, which writes leave alone, still carries it (see markPartial).
        const bool sameTime = static_cast<std::int32_t>(st.st_mtime) == target.time ||
                              static_cast<std::int32_t>(st.st_atime) == target.time;
        if (sameTime && st.st_size <= target.size) {
            trace("?startReceiveRecoverNew: resuming");
            target.resuming = true;
            target.continueFile = true;
        } else {
            trace("?startReceiveRecoverNew: overwrite incomplete");
        }
    } else {
        trace("?startReceiveRecover: new file");
    }
    markPartial(target.path, target.time);
    return 0;
}

void ResumeBase::markPartial(const std::string& path, std::int32_t time) {
    MAKEFILEPATH(path);
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    struct timespec ts[2];
    ts[0].tv_sec = time;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = 0;
    ts[1].tv_nsec = UTIME_OMIT;
    static_cast<void>(::futimens(fd.get(), ts));
}

void ResumeBase::endReceiveRecover(ReceiveTarget& target, int result) {
    active_ = false;
    if (options_.BaseName.empty())
        endPlain(target, result);
    else
        endBase(target, result);
}

void ResumeBase::setTimes(const std::string& path, std::int32_t time) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
        trace(CP_FMT("Невозможно установить время создания `%s' - %s", path.c_str(),
                     std::strerror(errno)));
}

bool ResumeBase::discardPartial(const std::string& target) const {
    FILETYPE type = FileOther;
    MSGOFFILETYPE(target, &type);
    return (type == FileMail && options_.DiscardPartialPKT) || type == FileRequest;
}

void ResumeBase::removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        trace(CP_FMT("Hевозможно его удалить - %s", std::strerror(errno)));
}

void ResumeBase::endBase(ReceiveTarget& target, int result) {
    if (!haveWas_) {
        trace("%s", "endReceiveRecover: Стpанно! wasFileName==NULL!"_cp);
        return;
    }
    if (!base_) {
        trace(CP_FMT("Ошибка: endReceiveRecover( %d ) база закрыта!", result));
        return;
    }
    const std::string temp = target.path;
    if (result == 0) {
        trace("?endReceiveRecover: started with OK");
        removeFromBase();
        std::string dest = wasFileName_;
        if (!existingIgnoreCase(dest).empty()) {
            dest = duplicateName(dest, now());
            trace(CP_FMT("Дубликат переименован в `%s'", dest.c_str()));
            current_.targetName = dest;
            target.finalName = dest;
        }
        MAKEFILEPATH(dest);
        if (::rename(temp.c_str(), dest.c_str()) != 0) {
            trace(CP_FMT("Невозможно переименовать `%s' в `%s' - %s", temp.c_str(), dest.c_str(),
                         std::strerror(errno)));
        } else {
            setTimes(dest, current_.fileTime);
            if (options_.ZDebug) {
                struct stat st {};
                if (!statFile(dest, st))
                    trace("stat error - %s", std::strerror(errno));
                else if (static_cast<std::int32_t>(st.st_mtime) != current_.fileTime)
                    trace("after stat: st.st_mtime!=rec->fileTime");
            }
        }
    } else {
        trace("?endReceiveRecover: started with FAIL");
        struct stat st {};
        bool there = statFile(temp, st);
        if (there && target.discard) {
            removeFromBase();
            trace(CP_FMT("Удаляем `%s'", temp.c_str()));
            removeFile(temp);
        } else if (there && st.st_size == 0) {
            removeFromBase();
            trace(CP_FMT("Удаляем пустой файл `%s'", temp.c_str()));
            removeFile(temp);
        } else if (discardPartial(wasFileName_)) {
            removeFromBase();
            trace(
                CP_FMT("Удаляем недокаченный %s `%s'", MSGOFFILETYPE(wasFileName_), temp.c_str()));
            removeFile(temp);
        } else {
            current_.lastUpdate = now();
            writeRecordAt(recordPos_, current_);
        }
    }
    openBase(0);
    target.path = wasFileName_;
    haveWas_ = false;
}

void ResumeBase::endPlain(ReceiveTarget& target, int result) {
    if (!haveWas_) {
        trace("%s", "endReceiveRecover: Стpанно! wasFileName==NULL!"_cp);
        return;
    }
    const std::string temp = target.path;
    if (result == 0) {
        trace("?endReceiveRecoverNew: started with OK");
        std::string dest = wasFileName_;
        if (!existingIgnoreCase(dest).empty()) {
            dest = duplicateName(dest, now());
            trace(CP_FMT("Дубликат переименован в `%s'", dest.c_str()));
            target.finalName = dest;
        }
        MAKEFILEPATH(dest);
        if (::rename(temp.c_str(), dest.c_str()) != 0)
            trace(CP_FMT("Невозможно переименовать `%s' в `%s' - %s", temp.c_str(), dest.c_str(),
                         std::strerror(errno)));
        else
            setTimes(dest, target.time);
    } else {
        trace("?endReceiveRecoverNew: started with FAIL");
        struct stat st {};
        bool there = statFile(temp, st);
        if (there && target.discard) {
            trace(CP_FMT("Удаляем `%s'", temp.c_str()));
            removeFile(temp);
        } else if (there && st.st_size == 0) {
            trace(CP_FMT("Удаляем пустой файл `%s'", temp.c_str()));
            removeFile(temp);
        } else if (there && discardPartial(wasFileName_)) {
            trace(
                CP_FMT("Удаляем недокаченный %s `%s'", MSGOFFILETYPE(wasFileName_), temp.c_str()));
            removeFile(temp);
        } else if (there) {
            setTimes(temp, target.time);
        }
    }
    target.path = wasFileName_;
    haveWas_ = false;
}

} // namespace kolok
