// Advisory whole-file locks (flock) on open descriptors. Programs that share a file agree on
// them: a reader holds a shared lock while it uses the file, and a program that wants to
// remove or replace the file first takes an exclusive lock, which fails while a reader holds
// its shared one. The kernel drops a process's locks when it closes the file or ends.
#pragma once

namespace kolok {

enum class FileLockMode { Shared, Exclusive };

// Takes the lock without waiting; true when it is held. False when another process holds a
// conflicting lock (or the descriptor is not open).
bool tryLockFile(int fd, FileLockMode mode);

// Takes the lock, waiting while another process holds a conflicting one; false on an error.
bool lockFile(int fd, FileLockMode mode);

// Releases a lock held on the descriptor.
void unlockFile(int fd);

} // namespace kolok
