// File services: names looked up without regard to case, directory creation, free space,
// file times and the system's error texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kolok {

// The name of an entry of dir that equals name without regard to (ASCII) case; an exact match
// is preferred. None when the directory has no such entry or cannot be read.
std::optional<std::string> findNameNoCase(const std::string& dir, std::string_view name);

// The path itself when it exists; otherwise the path with its last component replaced by an
// existing entry of the same name in another case; otherwise the path unchanged.
std::string resolvePathNoCase(const std::string& path);

// Creates one directory (the parent must exist); 0 or an errno value.
int makeDirectory(const std::string& path);

// 0 when the path names a directory, ENOTDIR when it is something else, else the errno value.
int directoryState(const std::string& path);

// Free bytes for an unprivileged writer on the file system holding path (statvfs); 0 or errno.
int freeSpace(const std::string& path, std::uint64_t& bytes);

// Sets the access and modification times of a file (utimensat); 0 or errno.
int setFileTime(const std::string& path, std::time_t modified);

// The C library's English text of an error number, or "Неизвестная ошибка 0x%02X" (CP866)
// for a number outside its table.
std::string errorText(int errnum);

} // namespace kolok
