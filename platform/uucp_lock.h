// The UUCP lock of a serial device, as the Linux programs that share modems take it (mgetty,
// minicom, cu): a file LCK..<device> in the lock directory holding the owner's PID in ten ASCII
// characters and a newline. The file is made atomically (a private temporary file linked to
// the lock name), never through a symbolic link; a lock whose process is gone is stale and
// removed.
#pragma once

#include <string>

namespace kolok {

class UucpLock {
  public:
    enum class Result {
        Taken,  // this object holds the lock now
        Busy,   // another process holds it: owner()
        Failed, // the lock could not be made: error()
    };

    // The directory of the locks: KOLOK_LOCK_DIR when set, else /var/lock.
    static std::string defaultDirectory();
    // The lock file name of a device path: LCK..ttyS0 for /dev/ttyS0; below /dev/ the slashes
    // of deeper names become "_" (LCK..pts_3).
    static std::string lockName(const std::string& device);

    explicit UucpLock(std::string directory = defaultDirectory()) : dir_(std::move(directory)) {}
    ~UucpLock() { release(); }
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    Result claim(const std::string& device);
    // Removes the lock file if it is still this process's.
    void release();

    bool held() const { return !path_.empty(); }
    int owner() const { return owner_; } // the other holder's PID after Busy
    int error() const { return error_; } // errno value after Failed
    // The lock file of the last claim.
    const std::string& lockPath() const { return lastPath_; }

  private:
    std::string dir_;
    std::string path_;     // held lock file, empty when none
    std::string lastPath_; // of the last claim
    int owner_ = 0;
    int error_ = 0;
};

} // namespace kolok
