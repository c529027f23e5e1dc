#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/cp866.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

bool readDirectory(const std::string& dir,
                   const std::function<void(std::string_view, EntryType, int)>& each) {
    return readDirectoryAt(AT_FDCWD, dir, each);
}

bool readDirectoryAt(int atFd, const std::string& dir,
                     const std::function<void(std::string_view, EntryType, int)>& each) {
    // Closed also when each throws.
    const UniqueFd dirFd(
        ::openat(atFd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return false;
    const int fd = dirFd.get();
    alignas(dirent64) char block[32768];
    for (;;) {
        ssize_t n = ::getdents64(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the end, or an error: what was read stands
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(block + at);
            at += d->d_reclen;
            std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;
            EntryType type = d->d_type == DT_DIR                              ? EntryType::Directory
                             : d->d_type == DT_REG                            ? EntryType::Regular
                             : d->d_type == DT_UNKNOWN || d->d_type == DT_LNK ? EntryType::Unknown
                                                                              : EntryType::Other;
            each(name, type, fd);
        }
    }
    return true;
}

std::optional<std::string> findNameNoCase(const std::string& dir, std::string_view name) {
    const UniqueDir d(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n == name) return std::string(n);
        if (!found && equalNoCase(n, name)) found = std::string(n);
    }
    return found;
}

std::string resolvePathNoCase(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return path;
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto found = findNameNoCase(dir, name);
    if (!found) return path;
    return slash == std::string::npos ? *found : path.substr(0, slash + 1) + *found;
}

std::string executablePath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

int makeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

bool regularFileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int directoryState(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ownDirectoryState(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return st.st_uid == ::geteuid() ? 0 : EPERM;
}

long readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int openForWriting(const std::string& path, bool fresh, bool readToo) {
    if (fresh && ::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(path.c_str(),
                  (readToo ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
                      (fresh ? O_EXCL : O_TRUNC),
                  0644);
}

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0644);
}

bool writeFully(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::FILE* fopenForWriting(const std::string& path, bool fresh, const char* mode) {
    const int fd =
        openForWriting(path, fresh, std::string_view(mode).find('+') != std::string_view::npos);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

int openForReading(const std::string& path, std::int64_t& size, std::time_t& modified) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = e;
        return -1;
    }
    size = static_cast<std::int64_t>(st.st_size);
    modified = st.st_mtime;
    return fd;
}

int freeSpace(const std::string& path, std::uint64_t& bytes) {
    struct statvfs v;
    if (::statvfs(path.empty() ? "." : path.c_str(), &v) != 0) return errno;
    bytes = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    return 0;
}

int setFileTime(const std::string& path, std::time_t modified) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = modified;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path.c_str(), t, 0) == 0 ? 0 : errno;
}

std::string errorText(int errnum) {
    if (const char* text = ::strerrordesc_np(errnum)) return text;
    char block[48];
    std::snprintf(block, sizeof block, "%s%02X", "Неизвестная ошибка 0x"_cp, errnum);
    return block;
}

} // namespace kolok
