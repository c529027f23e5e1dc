// File services: names looked up without regard to case, directory creation, free space,
// file times and the system's error texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kolok {

// The name of an entry of dir that equals name without regard to (ASCII) case; an exact match
// is preferred. None when the directory has no such entry or cannot be read.
std::optional<std::string> findNameNoCase(const std::string& dir, std::string_view name);

// Type of a directory entry as the directory itself records it. Unknown where the file system
// does not say, and for symbolic links (a stat tells what they lead to).
enum class EntryType { Unknown, Directory, Regular, Other };

// Calls each(name, type, dirFd) for every entry of dir but "." and "..", in the order of the
// file system; dirFd is the open directory, for look-ups relative to it (fstatat, openat)
// during the call. The directory is read in large blocks without a stat of its own. False when
// it cannot be opened.
bool readDirectory(
    const std::string& dir,
    const std::function<void(std::string_view name, EntryType type, int dirFd)>& each);
// The same for a directory path taken relative to the open directory atFd.
bool readDirectoryAt(
    int atFd, const std::string& dir,
    const std::function<void(std::string_view name, EntryType type, int dirFd)>& each);

// The path itself when it exists; otherwise the path with its last component replaced by an
// existing entry of the same name in another case; otherwise the path unchanged.
std::string resolvePathNoCase(const std::string& path);

// The absolute path of the running program (/proc/self/exe); empty when it cannot be read.
std::string executablePath();

// Creates one directory (the parent must exist); 0 or an errno value.
int makeDirectory(const std::string& path);

// Whether the path names a file that is no directory (links followed).
bool regularFileExists(const std::string& path);

// 0 when the path names a directory, ENOTDIR when it is something else, else the errno value.
int directoryState(const std::string& path);

// 0 when the path is a directory of this process's user that is no symbolic link; ELOOP for
// a link, ENOTDIR for another kind of file, EPERM for a directory of another user, else errno.
int ownDirectoryState(const std::string& path);

// Opens a file for writing without following a symbolic link at its name (O_NOFOLLOW), so a
// link planted at a predictable name cannot redirect the write. With fresh the old entry is
// removed first and the file made anew (O_EXCL): neither a symbolic nor a hard link is written
// through; readToo opens it for reading as well. The descriptor, or -1 with errno set.
int openForWriting(const std::string& path, bool fresh, bool readToo = false);
// The same as a stdio stream opened with mode ("w", "w+", "wb").
std::FILE* fopenForWriting(const std::string& path, bool fresh, const char* mode);

// Reads up to size bytes at offset of an open file (pread, again after EINTR): the bytes read,
// 0 at the end, -1 with errno set.
long readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Opens a file for appending, creating it when missing, without following a symbolic link at
// its name. The descriptor, or -1 with errno set.
int openForAppending(const std::string& path);

// Writes every byte (retrying short writes and interruptions); false on a failure (errno set).
bool writeFully(int fd, const void* data, std::size_t length);

// Opens a regular file for reading (not a device or a FIFO that would block): the descriptor,
// with its size and modification time, or -1 with errno set.
int openForReading(const std::string& path, std::int64_t& size, std::time_t& modified);

// Free bytes for an unprivileged writer on the file system holding path (statvfs); 0 or errno.
int freeSpace(const std::string& path, std::uint64_t& bytes);

// Sets the access and modification times of a file (utimensat); 0 or errno.
int setFileTime(const std::string& path, std::time_t modified);

// The C library's English text of an error number, or "Неизвестная ошибка 0x%02X" (CP866)
// for a number outside its table.
std::string errorText(int errnum);

} // namespace kolok
