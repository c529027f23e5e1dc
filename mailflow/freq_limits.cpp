#include "mailflow/freq_limits.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "platform/cp866.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace kolok {

namespace {

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint16_t get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::tm localOf(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Closes the descriptor (and so drops its lock) when the scope ends.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads everything from the descriptor's start; false with errno on a read error.
bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

} // namespace

std::array<unsigned char, LimitRecord::kSize> LimitRecord::encode() const {
    std::array<unsigned char, kSize> b{};
    put16(&b[0], zone);
    put16(&b[2], net);
    put16(&b[4], node);
    put16(&b[6], point);
    put16(&b[8], month);
    put16(&b[10], week);
    put32(&b[12], day);
    put32(&b[16], daySeconds);
    put32(&b[20], dayBytes);
    put32(&b[24], weekSeconds);
    put32(&b[28], weekBytes);
    put32(&b[32], monthSeconds);
    put32(&b[36], monthBytes);
    return b;
}

LimitRecord LimitRecord::decode(const unsigned char* b) {
    LimitRecord r;
    r.zone = get16(b);
    r.net = get16(b + 2);
    r.node = get16(b + 4);
    r.point = get16(b + 6);
    r.month = get16(b + 8);
    r.week = get16(b + 10);
    r.day = get32(b + 12);
    r.daySeconds = get32(b + 16);
    r.dayBytes = get32(b + 20);
    r.weekSeconds = get32(b + 24);
    r.weekBytes = get32(b + 28);
    r.monthSeconds = get32(b + 32);
    r.monthBytes = get32(b + 36);
    return r;
}

std::uint16_t limitMonth(std::time_t t) {
    return static_cast<std::uint16_t>(localOf(t).tm_mon + 1);
}
std::uint16_t limitWeek(std::time_t t) {
    return static_cast<std::uint16_t>((t / 86400 - 4) / 7);
}
std::uint32_t limitDay(std::time_t t) {
    const std::tm tm = localOf(t);
    return static_cast<std::uint32_t>(tm.tm_year) * 65536u +
           static_cast<std::uint32_t>(tm.tm_mon + 1) * 256u +
           static_cast<std::uint32_t>(tm.tm_mday);
}

std::uint32_t saturatingAdd(std::uint32_t counter, std::uint64_t amount) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t sum = counter + (amount > top ? top : amount);
    return static_cast<std::uint32_t>(sum > top ? top : sum);
}

void LimitRecord::rollOver(std::time_t now) {
    if (const std::uint32_t d = limitDay(now); day != d) {
        daySeconds = dayBytes = 0;
        day = d;
    }
    if (const std::uint16_t m = limitMonth(now); month != m) {
        monthSeconds = monthBytes = 0;
        month = m;
    }
    if (const std::uint16_t w = limitWeek(now); week != w) {
        weekSeconds = weekBytes = 0;
        week = w;
    }
}

void LimitRecord::add(std::uint64_t seconds, std::uint64_t bytes) {
    daySeconds = saturatingAdd(daySeconds, seconds);
    dayBytes = saturatingAdd(dayBytes, bytes);
    weekSeconds = saturatingAdd(weekSeconds, seconds);
    weekBytes = saturatingAdd(weekBytes, bytes);
    monthSeconds = saturatingAdd(monthSeconds, seconds);
    monthBytes = saturatingAdd(monthBytes, bytes);
}

FreqLimits::FreqLimits(Log& log, std::string baseFile, std::function<std::time_t()> clock)
    : log_(log), baseFile_(std::move(baseFile)), clock_(std::move(clock)) {}

void FreqLimits::reset() {
    record_ = loaded_ = LimitRecord{};
    position_ = -1;
    sessionSeconds_ = sessionBytes_ = 0;
    changed_ = false;
    disabled_ = false;
}

void FreqLimits::cannotOpen(int err) {
    logMessage(log_,
               CP_FMT("Hевозможно откpыть `%s' - %s", baseFile_.c_str(), errorText(err).c_str()));
    logText(log_, "Лимиты на файловые запpосы pаботать не будут"_cp);
}

void FreqLimits::load(const FIDOAddress& address) {
    reset();
    bool found = false;
    const int fd = ::open(baseFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    FdCloser closer{fd};
    if (fd < 0) {
        cannotOpen(errno);
        disabled_ = true;
    } else {
        std::string data;
        if (!lockFile(fd, FileLockMode::Shared) || !readAll(fd, data)) {
            logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", baseFile_.c_str(),
                                    errorText(errno).c_str()));
        } else {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
            std::size_t at = 0;
            for (; at + LimitRecord::kSize <= data.size(); at += LimitRecord::kSize) {
                const LimitRecord r = LimitRecord::decode(bytes + at);
                if (r.sameAddress(address)) {
                    record_ = r;
                    position_ = static_cast<long>(at);
                    found = true;
                    break;
                }
            }
            if (!found && at < data.size())
                logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", baseFile_.c_str(),
                                        errorText(EIO).c_str()));
        }
    }
    if (!found) {
        record_ = LimitRecord{};
        record_.zone = address.zone;
        record_.net = address.net;
        record_.node = address.node;
        record_.point = address.point;
        position_ = -1;
    }
    record_.rollOver(now());
    loaded_ = record_;
}

void FreqLimits::restore() {
    record_ = loaded_;
    sessionSeconds_ = sessionBytes_ = 0;
    changed_ = false;
}

void FreqLimits::add(std::uint64_t seconds, std::uint64_t bytes) {
    sessionSeconds_ += seconds;
    sessionBytes_ += bytes;
    record_.add(seconds, bytes);
    if (seconds || bytes) changed_ = true;
}

void FreqLimits::save() {
    if (!changed_ || disabled_) return;
    const int fd = ::open(baseFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    FdCloser closer{fd};
    if (fd < 0) {
        cannotOpen(errno);
        return;
    }
    std::string data;
    if (!lockFile(fd, FileLockMode::Exclusive) || !readAll(fd, data)) {
        logMessage(log_, CP_FMT("Hевозможно пpочитать из `%s' - %s", baseFile_.c_str(),
                                errorText(errno).c_str()));
        return;
    }
    // The record as it is now: another line may have created or updated it since the load.
    const FIDOAddress address{record_.zone, record_.net, record_.node, record_.point};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t whole = data.size() / LimitRecord::kSize * LimitRecord::kSize;
    long at = -1;
    LimitRecord disk;
    for (std::size_t i = 0; i < whole; i += LimitRecord::kSize) {
        const LimitRecord r = LimitRecord::decode(bytes + i);
        if (r.sameAddress(address)) {
            disk = r;
            at = static_cast<long>(i);
            break;
        }
    }
    if (at < 0) {
        disk = loaded_;
        disk.daySeconds = disk.dayBytes = disk.weekSeconds = disk.weekBytes = 0;
        disk.monthSeconds = disk.monthBytes = 0;
        // A new record goes after the last whole one (a torn tail is overwritten).
        at = static_cast<long>(whole);
    }
    disk.rollOver(now());
    disk.add(sessionSeconds_, sessionBytes_);
    const auto out = disk.encode();
    const ssize_t n = ::pwrite(fd, out.data(), out.size(), at);
    if (n != static_cast<ssize_t>(out.size())) {
        logMessage(log_, CP_FMT("Hевозможно записать в `%s' - %s", baseFile_.c_str(),
                                errorText(n < 0 ? errno : ENOSPC).c_str()));
        return;
    }
    record_ = disk;
    loaded_ = disk;
    position_ = at;
    sessionSeconds_ = sessionBytes_ = 0;
    changed_ = false;
}

} // namespace kolok
