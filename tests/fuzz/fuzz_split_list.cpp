// The splitter reading a file list of the outbound: the first byte chooses the list's flavour,
// whether it is a point's and EchoSplit Delete; the rest is the list, with "@" standing for
// the directory of the bundles laid out before each run. Every line either stays, in its
// order, or has gone because its bundle went into the box; what is in the box is whole; no
// rewrite file and no busy flag are left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "mailflow/outbound.h"
#include "mailflow/splitter.h"

namespace fs = std::filesystem;

namespace {

struct NullLog : kolok::Log {
    int post(std::string) override { return 0; }
};

struct Bundle {
    const char* name;
    std::size_t size;
};
// Size 1: above 1024 bytes a bundle moves.
constexpr Bundle kBundles[] = {
    {"00010002.mo1", 2000}, {"00010002.MO1x", 3000}, {"00010003.tu0", 500},
    {"00010003.sa9", 1500}, {"00010002.pkt", 4000},  {"0001ffff.suz", 1025},
};

std::string content(const Bundle& b) {
    std::string s(b.size, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>(b.name[i % 12] + i);
    return s;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

fs::path scratch;

void removeScratch() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

// A directory of this process, in memory where there is room, removed at the end.
const fs::path& root() {
    if (scratch.empty()) {
        const char* shm = "/dev/shm";
        fs::path base = ::access(shm, W_OK) == 0 ? fs::path(shm) : fs::temp_directory_path();
        scratch = base / ("kolok-fuzz-split-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        std::atexit(removeScratch);
    }
    return scratch;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fs::path& r = root();
    const std::string bundles = (r / "b").string() + "/";
    std::error_code ec;
    fs::remove_all(r / "out", ec);
    fs::remove_all(r / "boxes", ec);
    fs::remove_all(r / "b", ec);
    fs::create_directories(r / "b");
    for (const Bundle& b : kBundles)
        writeFile(bundles + b.name, content(b));

    const char flavours[] = {'c', 'f', 'h', 'i', 'n', 'C', 'F', 'H'};
    const char flavour = flavours[data[0] & 7];
    const bool point = data[0] & 8, deleteOn = data[0] & 16;
    std::string list;
    for (std::size_t i = 1; i < size; ++i)
        if (data[i] == '@')
            list += bundles;
        else
            list += static_cast<char>(data[i]);

    const std::string dir = (r / "out").string() + (point ? "/00010002.pnt/" : "/");
    fs::create_directories(dir);
    const std::string listPath = dir + (point ? "00000003." : "00010002.") + flavour + "lo";
    writeFile(listPath, list);

    // Which lines name, as the file system reads them, a bundle big enough to move.
    const std::vector<std::string> before = linesOf(list);
    std::set<ino_t> big;
    for (const Bundle& b : kBundles) {
        struct stat st {};
        if (b.size > 1024 && ::stat((bundles + b.name).c_str(), &st) == 0) big.insert(st.st_ino);
    }
    std::vector<bool> movable;
    for (const std::string& line : before) {
        const char p = line[0];
        const std::string name = p == '#' || p == '^' || p == '$' ? line.substr(1) : line;
        struct stat st {};
        movable.push_back(p != '$' && ::stat(name.c_str(), &st) == 0 && big.count(st.st_ino));
    }

    NullLog log;
    kolok::Outbound ob(
        kolok::OutboundOptions{(r / "out").string() + "/", 2, (r / "boxes").string() + "/"}, log);
    kolok::SplitterOptions o;
    o.sizeKb = 1;
    o.deleteOn = deleteOn;
    o.weekday = [] { return 1; };
    kolok::Splitter s(ob, o, log);
    const kolok::SplitCounts n = s.cycle();

    // The lines kept are the list's lines in order, less those whose bundle moved.
    const bool exists = fs::exists(listPath);
    const std::string afterText = exists ? readFile(listPath) : std::string();
    // Nothing moved: the list is as it was.
    if (n.moved == 0 && afterText != list) std::abort();
    // A kept line is written with its line end and read back losing one more carriage return
    // ("X\r\r\n" comes back as "X"). The lines read back must be the list's lines so read, less
    // as many as moved, each of them one whose bundle could move.
    std::vector<std::string> keys;
    std::vector<bool> canGo;
    for (std::size_t i = 0; i < before.size(); ++i) {
        std::string key = before[i];
        if (!key.empty() && key.back() == '\r') key.pop_back();
        if (key.empty()) continue;
        keys.push_back(key);
        canGo.push_back(movable[i]);
    }
    const std::vector<std::string> after =
        n.moved ? linesOf(afterText) : std::vector<std::string>();
    const std::size_t m = after.size();
    if (n.moved && (m > keys.size() || keys.size() - m != static_cast<std::size_t>(n.moved)))
        std::abort();
    if (n.moved > n.seen) std::abort();
    // ok[j]: the lines from i on can give the lines read back from j on.
    std::vector<char> ok(m + 1, 0), next(m + 1, 0);
    next[m] = 1;
    for (std::size_t i = keys.size(); i-- > 0;) {
        for (std::size_t j = 0; j <= m; ++j)
            ok[j] = (j < m && keys[i] == after[j] && next[j + 1]) || (canGo[i] && next[j]);
        std::swap(ok, next);
    }
    if (n.moved && !next[0]) std::abort();
    if (n.moved && exists && afterText.empty()) std::abort();

    // The box holds whole copies of moved bundles.
    int boxed = 0;
    if (fs::exists(r / "boxes"))
        for (const auto& e : fs::recursive_directory_iterator(r / "boxes")) {
            if (!e.is_regular_file()) continue;
            ++boxed;
            const std::string got = readFile(e.path());
            bool whole = false;
            for (const Bundle& b : kBundles)
                whole = whole || (got == content(b) && b.size > 1024);
            if (!whole) std::abort();
        }
    if (boxed != n.moved) std::abort();
    for (const auto& e : fs::recursive_directory_iterator(r / "out")) {
        const std::string ext = e.path().extension().string();
        if (ext == ".Spl" || ext == ".spl" || ext == ".bsy") std::abort();
    }
    return 0;
}
