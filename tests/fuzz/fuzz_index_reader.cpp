// An index file of any content: opening it and looking addresses up must report damage and
// answer "not listed", never read outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "nodelist/index_format.h"
#include "nodelist/lookup.h"

namespace {

class DiscardLog : public kolok::Log {
  public:
    int post(std::string) override { return 0; }
};

// A directory of the process for the index and one nodelist, removed at the end.
struct WorkDir {
    std::string path;
    WorkDir() {
        char pattern[] = "/tmp/fuzz_index.XXXXXX";
        const char* d = ::mkdtemp(pattern);
        if (!d) std::abort();
        path = d;
        std::ofstream(path + "/n.1", std::ios::binary)
            << "Zone,2,Z,C,O,7,9600\r\nHost,5020,H,C,O,7,9600\r\n,1,a,C,O,7,9600,CM\r\n";
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string& workDir() {
    static const WorkDir dir;
    return dir.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok;
    const std::string& dir = workDir();
    std::ofstream(dir + "/KolokNdl.001", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    DiscardLog log;
    NodelistIndexOptions o;
    o.indexDirectory = dir;
    o.nodelistDirectory = dir;
    o.cacheSize = 4;
    NodelistIndex index(o, &log);
    index.lookup(2, 5020, 1, 0);
    index.lookup(2, 2, 0, 0);
    // Addresses taken from the input itself, so that they meet its tables.
    for (std::size_t i = 0; i + 8 <= size && i < 64; i += 8)
        index.lookup(static_cast<std::int16_t>(ndx::getU16(data + i)),
                     static_cast<std::int16_t>(ndx::getU16(data + i + 2)),
                     static_cast<std::int16_t>(ndx::getU16(data + i + 4)),
                     static_cast<std::int16_t>(ndx::getU16(data + i + 6)));
    (void)index.cacheFill();
    return 0;
}
