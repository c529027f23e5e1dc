#include "platform/line_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"

namespace kolok {

namespace {

// The lock files live in a directory of this user's own below the system's lock directory:
// in a directory every user may write, another user could make or hold the lock file of a
// line and so keep that line from starting. A candidate that exists but is not a private
// directory of this user (a link, another owner, open to others) is passed over.
bool privateDirectory(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string lockDirectory() {
    const std::string own = "/Kolok!-" + std::to_string(::geteuid());
    std::string first;
    for (const char* d : {"/run/lock", "/var/lock", "/tmp"}) {
        struct stat st;
        if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(d, W_OK | X_OK) != 0) continue;
        if (first.empty()) first = d + own;
        if (privateDirectory(d + own)) return d + own;
    }
    return first.empty() ? "/tmp" + own : first; // unusable: the claim fails and says where
}

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Opens (creating when missing) the lock file without following a symbolic link; none and
// errno on failure.
UniqueFd openLockFile(const std::string& name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd || errno != ENOENT) return fd;
        fd.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EAGAIN;
    return UniqueFd();
}

} // namespace

std::string LineLocks::canonicalPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(resolvePathNoCase(path)), ec);
    if (ec) return path;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

std::string LineLocks::lockFileFor(const std::string& canonical) {
    char name[64];
    std::snprintf(name, sizeof name, "/Kolok!-%016llx.lck",
                  static_cast<unsigned long long>(fnv1a(canonical)));
    return lockDirectory() + name;
}

ClaimResult LineLocks::claim(const std::string& path) {
    const std::string canonical = canonicalPath(path);
    lockName_ = lockFileFor(canonical);
    error_ = 0;
    if (paths_.count(canonical)) return ClaimResult::Taken;
    // A holder removes its lock file on an orderly release; a file locked after it was removed
    // is stale, so the lock is taken again on the file that is there now.
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd fd = openLockFile(lockName_);
        if (!fd) {
            error_ = errno;
            return ClaimResult::Failed;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            fd.reset();
            if (e == EWOULDBLOCK) return ClaimResult::HeldByOther;
            error_ = e;
            return ClaimResult::Failed;
        }
        struct stat a, b;
        if (::fstat(fd.get(), &a) == 0 && ::stat(lockName_.c_str(), &b) == 0 &&
            a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
            held_.push_back({std::move(fd), lockName_});
            paths_.insert(canonical);
            return ClaimResult::Taken;
        }
    }
    error_ = EAGAIN;
    return ClaimResult::Failed;
}

LineLocks::~LineLocks() {
    for (const Held& h : held_) {
        ::unlink(h.lockFile.c_str()); // while still locked, so no one takes the removed file
    }
}

} // namespace kolok
