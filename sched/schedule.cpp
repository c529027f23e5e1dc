#include "sched/schedule.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/change_watch.h"
#include "config/settings.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "sched/schedule_file.h"

namespace kolok {

namespace {

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

ScheduleOptions scheduleOptions(const Settings& settings, CfgFileList* watch) {
    ScheduleOptions o;
    o.schedule = settings.misc.Schedule;
    o.compiled = settings.misc.Compiled;
    o.trashhold = static_cast<std::int32_t>(settings.misc.Trashhold);
    o.flags = settings.misc.Flags;
    if (const FIDOAddress* a = settings.defaultAddress()) o.mainAddress = *a;
    o.watch = watch;
    return o;
}

Schedule::Schedule(Log& log, const WallClock& clock, ScheduleOptions options)
    : log_(log), clock_(clock), options_(std::move(options)) {}

int Schedule::prepareSchedule() {
    if (options_.watch) options_.watch->registerFile(options_.schedule);
    struct stat source {
    }, compiled{};
    if (::stat(options_.schedule.c_str(), &source) != 0) {
        loadSchedule();
        return 0;
    }
    // The source's modification and status-change times stand for its write and creation
    // times. Its access time is left out: any reader of the file (an editor's viewer, a
    // backup, the change watch) moves it, and a needless compile would forget which events
    // already ran today.
    if (::stat(options_.compiled.c_str(), &compiled) != 0 ||
        later(source.st_mtim, compiled.st_mtim) || later(source.st_ctim, compiled.st_ctim))
        return compileSchedule();
    loadSchedule();
    // A damaged compiled file was deleted: build it again now rather than run without events.
    if (damaged_) return compileSchedule();
    return 0;
}

int Schedule::compileSchedule() {
    logMessage(log_, CP_FMT("Компиляция %s", options_.schedule.c_str()));
    eventIndex_ = 0;
    std::vector<SchedRecord> events;
    if (parseSource(events) != 0) return 1;
    events_ = std::move(events);
    date_ = ScheduleDate::local(clock_.now());
    if (!events_.empty()) saveSchedule();
    return 0;
}

void Schedule::removeCompiled() {
    if (std::remove(options_.compiled.c_str()) != 0 && errno != ENOENT)
        logMessage(log_, CP_FMT("Hевозможно удалить `%s' - %s", options_.compiled.c_str(),
                                errorText(errno).c_str()));
}

int Schedule::loadSchedule() {
    events_.clear();
    eventIndex_ = 0;
    damaged_ = false;
    const char* path = options_.compiled.c_str();
    struct stat st {};
    if (::stat(path, &st) != 0 && errno == ENOENT) return 0;
    logMessage(log_, CP_FMT("Загpузка %s", path));
    UniqueFile file(std::fopen(path, "rb"));
    std::FILE* f = file.get();
    if (!f) {
        logMessage(log_, CP_FMT("Hевозможно откpыть `%s' - %s", path, errorText(errno).c_str()));
        return 1;
    }
    std::string bytes;
    char block[8192];
    std::size_t n;
    while (bytes.size() <= kCompiledFileLimit && (n = std::fread(block, 1, sizeof block, f)) > 0)
        bytes.append(block, n);
    const bool readError = std::ferror(f) != 0;
    const int err = errno;
    file.reset();

    ScheduleDate date;
    std::vector<SchedRecord> events;
    CompiledFault fault = readError                           ? CompiledFault::Short
                          : bytes.size() > kCompiledFileLimit ? CompiledFault::Damaged
                                                              : decodeSchedule(bytes, date, events);
    if (fault != CompiledFault::None) {
        const std::string why = readError                       ? errorText(err)
                                : fault == CompiledFault::Short ? "неожиданный конец файла"_cp
                                                                : "файл испорчен"_cp;
        logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", path, why.c_str()));
        removeCompiled();
        damaged_ = true;
        return 0;
    }
    events_ = std::move(events);
    date_ = date;
    return 0;
}

int Schedule::saveSchedule() {
    // The done marks belong to the stored date; a schedule without one is today's.
    if (date_.day == 0) date_ = ScheduleDate::local(clock_.now());
    const std::string bytes = encodeSchedule(date_, events_);
    const char* path = options_.compiled.c_str();
    UniqueFile f(std::fopen(path, "wb"));
    if (!f) {
        logMessage(log_, CP_FMT("Hевозможно создать `%s' - %s", path, errorText(errno).c_str()));
        return 1;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    int err = errno;
    if (f.reset() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        logMessage(log_, CP_FMT("Hевозможно записать в `%s' - %s", path, errorText(err).c_str()));
        removeCompiled();
        return 1;
    }
    return 0;
}

int Schedule::runDueEvents(const Runner& run) {
    if (events_.empty()) return 0;
    const std::time_t t = clock_.now();
    const ScheduleDate today = ScheduleDate::local(t);
    if (!(today == date_)) {
        date_ = today;
        for (auto& e : events_)
            e.Code = 0;
        saveSchedule();
        eventIndex_ = 0;
    }
    const std::int64_t now = secondsOfDay(t);
    const std::size_t n = events_.size();
    if (n == 0) return 0;
    if (eventIndex_ >= n) eventIndex_ = 0;
    const std::size_t first = eventIndex_;
    do {
        SchedRecord& e = events_[eventIndex_];
        if (!e.Code && (e.DayOfMonth == 0 || e.DayOfMonth == today.day) &&
            (e.DayOfWeek == 0 || e.DayOfWeek == today.weekday)) {
            if (now < e.Start) return 0; // still ahead: the next scan starts here
            const bool late =
                e.Type == SchedTypeEvent && now > std::int64_t{e.Start} + options_.trashhold;
            if (!late) {
                e.Code = 1;
                logMessage(log_, CP_FMT("Событие `%s'", e.Name ? e.Name->c_str() : ""));
                if (int rc = run(e); rc != 0) return rc;
                saveSchedule();
            }
        }
        eventIndex_ = (eventIndex_ + 1) % n;
    } while (eventIndex_ != first);
    return 0;
}

const SchedRecord* Schedule::nextEvent() const {
    return eventIndex_ < events_.size() ? &events_[eventIndex_] : nullptr;
}

} // namespace kolok
