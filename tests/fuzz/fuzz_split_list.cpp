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
    if (n.moved == 0 && afterText != list) std::abort();
    // A line read back loses one more carriage return at its end ("X\r\r\n" is written as
    // "X\r\n"): they are compared without any.
    auto bare = [](std::string line) {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    };
    std::vector<std::string> after;
    for (const std::string& line : linesOf(afterText))
        if (!bare(line).empty()) after.push_back(bare(line));
    std::size_t j = 0;
    int removed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (bare(before[i]).empty()) continue;
        if (j < after.size() && after[j] == bare(before[i])) {
            ++j;
            continue;
        }
        ++removed;
        if (!movable[i]) std::abort();
    }
    if (j != after.size() || removed != n.moved || n.moved > n.seen) std::abort();
    if (n.moved && exists && linesOf(afterText).empty()) std::abort();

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
