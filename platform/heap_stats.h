// What the process can learn about its own memory and open files for the diagnostic reports:
// the allocator's totals, the stack left to the calling thread and the open descriptors.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kolok {

// The allocator's own statistics (glibc mallinfo2).
struct HeapStats {
    bool present = false;        // an arena exists
    std::uint64_t usedBytes = 0; // allocated, mmapped blocks included
    std::uint64_t freeBytes = 0; // free in the arenas
    std::uint64_t freeBlocks = 0;
    std::uint64_t mappedBlocks = 0; // blocks the allocator mapped on their own
};
HeapStats heapStats();

// Bytes of stack between the caller's frame and the end of its thread's stack; -1 unknown.
std::int64_t availableStack();

// One open descriptor of the process.
struct OpenHandle {
    int fd = -1;
    char kind = 'F'; // 'D' device (character, block, pipe, socket), 'd' directory, 'F' file
    bool read = false, write = false;
    std::time_t mtime = 0;
    std::uint64_t size = 0;
    std::string target; // what the descriptor names
};
std::vector<OpenHandle> openHandles();

} // namespace kolok
