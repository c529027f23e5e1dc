#include "platform/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kolok {

namespace {

// The PID a lock file holds: ASCII (the usual form, any width) or a binary int of four bytes
// (the old HDB form). 0 when the file has none; -1 when it cannot be read.
int lockOwner(const std::string& path, std::time_t& modified) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    struct stat st;
    modified = ::fstat(fd, &st) == 0 ? st.st_mtime : 0;
    ::close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    // Four bytes in the ASCII form ("728\n") are ASCII: as a binary int they would be a number
    // far above any process number.
    ssize_t i = 0;
    while (i < n && buf[i] == ' ')
        ++i;
    const ssize_t digits = i;
    while (i < n && buf[i] >= '0' && buf[i] <= '9')
        ++i;
    const bool ascii = i > digits && (i == n || (buf[i] == '\n' && i + 1 == n));
    if (n == 4 && !ascii && (buf[0] < ' ' || buf[1] < ' ' || buf[2] < ' ' || buf[3] < ' ')) {
        int pid = 0;
        std::memcpy(&pid, buf, 4);
        return pid > 0 ? pid : 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0 || pid > 0x7fffffffL) return 0;
    return static_cast<int>(pid);
}

bool processAlive(int pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::string UucpLock::defaultDirectory() {
    const char* dir = std::getenv("KOLOK_LOCK_DIR");
    return dir && *dir ? dir : "/var/lock";
}

std::string UucpLock::lockName(const std::string& device) {
    std::string name = device;
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
        for (char& c : name)
            if (c == '/') c = '_';
    } else if (const auto slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    return "LCK.." + name;
}

UucpLock::Result UucpLock::claim(const std::string& device) {
    release();
    owner_ = 0;
    error_ = 0;
    // The device's own name: a link such as /dev/modem is locked as the tty it leads to, as
    // the other programs on that tty lock it.
    std::string real = device;
    if (char* r = ::realpath(device.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    lastPath_ = dir_ + "/" + lockName(real);
    const int self = static_cast<int>(::getpid());

    // The temporary file: private name, made here and now, never an existing file or a link.
    const std::string temp = dir_ + "/LTMP." + std::to_string(self);
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = errno;
        return Result::Failed;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", self);
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    const int closed = ::close(fd);
    if (!written || closed != 0) {
        error_ = errno ? errno : EIO;
        ::unlink(temp.c_str());
        return Result::Failed;
    }

    Result result = Result::Failed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // link() makes the name only if nothing (not even a dangling link) is there.
        if (::link(temp.c_str(), lastPath_.c_str()) == 0) {
            path_ = lastPath_;
            result = Result::Taken;
            break;
        }
        if (errno != EEXIST) {
            error_ = errno;
            break;
        }
        std::time_t modified = 0;
        const int pid = lockOwner(lastPath_, modified);
        if (pid < 0 && errno == ENOENT) continue; // removed meanwhile
        if (pid < 0 && errno != ELOOP) {
            result = Result::Busy; // a lock this process cannot even read is someone's
            break;
        }
        if (pid > 0 && pid != self && processAlive(pid)) {
            owner_ = pid;
            result = Result::Busy;
            break;
        }
        // A lock without a PID may be one another program is still writing: stale only once
        // it has aged a little. A link where the lock should be is never followed or removed.
        struct stat st;
        if (::lstat(lastPath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            error_ = ELOOP;
            break;
        }
        if (pid <= 0 && std::time(nullptr) - modified < 5) {
            owner_ = 0;
            result = Result::Busy;
            break;
        }
        // Stale (the process is gone, or it is ours from an earlier run with the same PID).
        if (::unlink(lastPath_.c_str()) != 0 && errno != ENOENT) {
            error_ = errno;
            break;
        }
    }
    ::unlink(temp.c_str());
    return result;
}

void UucpLock::release() {
    if (path_.empty()) return;
    std::time_t modified = 0;
    if (lockOwner(path_, modified) == static_cast<int>(::getpid())) ::unlink(path_.c_str());
    path_.clear();
}

} // namespace kolok
