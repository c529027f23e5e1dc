#include "mailflow/outbound_files.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kolok {

std::vector<DirEntry> listDirectorySizedAt(int atFd, const std::string& dir,
                                           bool (*keep)(std::string_view name),
                                           bool (*sized)(std::string_view name)) {
    std::vector<DirEntry> out;
    readDirectoryAt(atFd, dir, [&](std::string_view name, EntryType type, int fd) {
        if (keep && !keep(name)) return;
        DirEntry de;
        de.name = name;
        de.lower = lowerAscii(name);
        de.isDir = type == EntryType::Directory;
        if ((!de.isDir && sized && sized(name)) || type == EntryType::Unknown) {
            struct stat st;
            if (fstatat(fd, de.name.c_str(), &st, 0) != 0) return; // vanished meanwhile
            de.isDir = S_ISDIR(st.st_mode);
            if (S_ISREG(st.st_mode)) de.size = st.st_size;
            de.mtime = st.st_mtime;
        }
        out.push_back(std::move(de));
    });
    return out;
}

std::vector<DirEntry> listDirectory(const std::string& dir, bool withStat,
                                    bool (*keep)(std::string_view name)) {
    bool (*all)(std::string_view) = [](std::string_view) { return true; };
    return listDirectorySizedAt(AT_FDCWD, dir, keep, withStat ? all : nullptr);
}

std::string lowerAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// An entry of dir whose name equals name without regard to case, or "".
std::string findNoCase(const std::string& dir, std::string_view name) {
    const UniqueDir d(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return {};
    while (dirent* e = readdir(d.get()))
        if (equalNoCase(e->d_name, name)) return e->d_name;
    return {};
}

} // namespace

std::string resolveNoCase(const std::string& path, std::size_t fixed) {
    if (fixed > path.size()) return path;
    std::string done = path.substr(0, fixed);
    std::size_t pos = fixed;
    bool missing = false; // once a component is missing, the rest cannot exist either
    while (pos < path.size()) {
        std::size_t slash = path.find('/', pos);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string comp = path.substr(pos, end - pos);
        if (!comp.empty() && !missing && !exists(done + comp)) {
            std::string found = findNoCase(done, comp);
            if (found.empty())
                missing = true;
            else
                comp = found;
        }
        done += comp;
        if (slash != std::string::npos) done += '/';
        pos = end + 1;
    }
    return done;
}

int createDirectories(const std::string& dirIn) {
    std::string dir = dirIn;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty()) return 0;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int rc = createDirectories(dir.substr(0, slash));
        if (rc) return rc;
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

int createDirectoriesFor(const std::string& file) {
    std::string dir = directoryOf(file);
    return dir.empty() ? 0 : createDirectories(dir);
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool fileExists(const std::string& path) {
    return exists(path);
}

std::int64_t fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

} // namespace kolok
