// File system helpers of the outbound: directory snapshots, names found without regard to
// case, directory creation. Outbound names are created in lower case; a name that already
// exists in another case (written by another program) is used under its own name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kolok {

struct DirEntry {
    std::string name;  // as on disk
    std::string lower; // name in lower case (ASCII letters only)
    bool isDir = false;
    std::int64_t size = 0; // regular files only; filled with stat
    std::time_t mtime = 0;
};

// Entries of a directory without "." and "..". withStat also fills size and modification time
// of the non-directories (one fstatat each); otherwise only the type is known (from the directory
// entry where the file system gives it). A missing or unreadable directory gives an empty list.
// keep, when given, selects the names to return (and to stat).
std::vector<DirEntry> listDirectory(const std::string& dir, bool withStat,
                                    bool (*keep)(std::string_view name) = nullptr);
// The same for a directory path taken relative to the open directory atFd, with the files to
// stat chosen by name: sized(name) true reads size and time of a non-directory. Entries the file
// system gives no type for are always stat'ed.
std::vector<DirEntry> listDirectorySizedAt(int atFd, const std::string& dir,
                                           bool (*keep)(std::string_view name),
                                           bool (*sized)(std::string_view name));

std::string lowerAscii(std::string_view s);
bool equalNoCase(std::string_view a, std::string_view b);

// Resolves every path component after the first `fixed` characters without regard to case:
// an existing component in another case replaces the given one. Components that do not exist
// are kept as given. `fixed` must end at a separator (or be 0 for the whole path).
std::string resolveNoCase(const std::string& path, std::size_t fixed);

// Creates a directory and its missing parents (the path may end in "/"). 0 on success, else
// an errno value; ENOTDIR when the path or a parent exists and is not a directory.
int createDirectories(const std::string& dir);
// Creates the directories leading to a file.
int createDirectoriesFor(const std::string& file);

// Directory part of a path including its last "/", or "" when there is none.
std::string directoryOf(const std::string& path);

bool fileExists(const std::string& path);
// Size of a regular file, -1 when it is missing or not a regular file.
std::int64_t fileSize(const std::string& path);

} // namespace kolok
