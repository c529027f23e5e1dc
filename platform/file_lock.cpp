#include "platform/file_lock.h"

#include <cerrno>
#include <sys/file.h>

namespace kolok {

bool tryLockFile(int fd, FileLockMode mode) {
    const int op = (mode == FileLockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool lockFile(int fd, FileLockMode mode) {
    const int op = mode == FileLockMode::Shared ? LOCK_SH : LOCK_EX;
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void unlockFile(int fd) {
    ::flock(fd, LOCK_UN);
}

} // namespace kolok
