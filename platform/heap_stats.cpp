#include "platform/heap_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kolok {

HeapStats heapStats() {
    const struct mallinfo2 m = ::mallinfo2();
    HeapStats h;
    h.present = m.arena != 0 || m.hblkhd != 0;
    h.usedBytes = m.uordblks + m.hblkhd;
    h.freeBytes = m.fordblks;
    h.freeBlocks = m.ordblks + m.smblks;
    h.mappedBlocks = m.hblks;
    return h;
}

std::int64_t availableStack() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return -1;
    void* base = nullptr;
    std::size_t size = 0;
    const int rc = ::pthread_attr_getstack(&attr, &base, &size);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    char here;
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    return sp > low ? static_cast<std::int64_t>(sp - low) : -1;
}

std::vector<OpenHandle> openHandles() {
    std::vector<OpenHandle> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        OpenHandle h;
        h.fd = std::atoi(e->d_name);
        if (h.fd == own) continue;
        // Looked at through /proc only: the descriptors belong to other threads.
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        struct stat st;
        if (::stat(link.c_str(), &st) != 0 && ::lstat(link.c_str(), &st) != 0) continue;
        h.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'F' : 'D';
        int mode = -1;
        if (std::FILE* info =
                std::fopen((std::string("/proc/self/fdinfo/") + e->d_name).c_str(), "r")) {
            char line[128];
            while (std::fgets(line, sizeof line, info))
                if (std::strncmp(line, "flags:", 6) == 0)
                    mode = static_cast<int>(std::strtol(line + 6, nullptr, 8)) & O_ACCMODE;
            std::fclose(info);
        }
        h.read = mode == O_RDONLY || mode == O_RDWR;
        h.write = mode == O_WRONLY || mode == O_RDWR;
        h.mtime = st.st_mtime;
        h.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        char buf[4096];
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0) h.target.assign(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(h));
    }
    ::closedir(d);
    return out;
}

} // namespace kolok
