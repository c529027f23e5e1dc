// The line lock: a file that belongs to one line (the configuration, the log, the schedule)
// is claimed with an exclusive non-blocking flock on a lock file named after the file's
// canonical absolute path, so the same file reached through a relative and an absolute path,
// or through a symbolic link, is one claim. The lock files are kept in a directory private to
// the user, so no other user can hold a line. The kernel releases the locks when the process
// ends, however it ends.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kolok {

enum class ClaimResult {
    Taken,       // this process holds the file now (or held it already)
    HeldByOther, // another process holds it
    Failed,      // the lock file could not be made; error() and lockName() tell why
};

class LineLocks {
  public:
    LineLocks() = default;
    ~LineLocks(); // releases the claims of this object
    LineLocks(const LineLocks&) = delete;
    LineLocks& operator=(const LineLocks&) = delete;

    ClaimResult claim(const std::string& path);

    // Of the last claim: the lock file's path and the errno value of a failure.
    const std::string& lockName() const { return lockName_; }
    int error() const { return error_; }

    // The canonical absolute form of a path: symbolic links and "." / ".." resolved; a missing
    // last component is kept (matched without regard to case against existing entries).
    static std::string canonicalPath(const std::string& path);
    // The lock file a canonical path maps to.
    static std::string lockFileFor(const std::string& canonical);

  private:
    struct Held {
        UniqueFd fd;
        std::string lockFile;
    };
    std::vector<Held> held_;
    std::set<std::string> paths_;
    std::string lockName_;
    int error_ = 0;
};

} // namespace kolok
