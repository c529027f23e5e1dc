// Rescan of a generated outbound of 10,000 addresses (packets, file lists naming existing
// files, file boxes, points and a second zone) against `find` walking the same tree in the
// same run, with a warm cache for both. The two take turns in every run; prints the medians
// with their ranges and the ratios (goal: at most 2 against `find`).
//
//   bench_outbound_rescan [addresses] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "mailflow/queue.h"

namespace fs = std::filesystem;
using namespace kolok;

namespace {

class NullLog : public Log {
  public:
    int post(std::string) override { return 0; }
};

void put(const fs::path& p, std::size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// Builds the tree; returns the number of files written.
std::size_t generate(const fs::path& top, int count) {
    fs::create_directories(top / "out");
    fs::create_directories(top / "out.001");
    fs::create_directories(top / "boxes");
    fs::create_directories(top / "files");
    std::size_t files = 0;
    for (int i = 0; i < 200; ++i, ++files)
        put(top / "files" / ("f" + std::to_string(i) + ".zip"), 100);
    char name[64];
    for (int i = 0; i < count; ++i) {
        unsigned net = 5000 + i / 200, node = i % 200 + 1;
        switch (i % 5) {
        case 0: // packet
            std::snprintf(name, sizeof name, "out/%04x%04x.out", net, node);
            put(top / name, 1000);
            break;
        case 1: { // file list with two existing files, plus a request
            std::snprintf(name, sizeof name, "out/%04x%04x.flo", net, node);
            std::ofstream(top / name)
                << "^" << (top / "files" / ("f" + std::to_string(i % 200) + ".zip")).string()
                << "\n"
                << (top / "files" / ("f" + std::to_string((i + 1) % 200) + ".zip")).string()
                << "\n";
            std::snprintf(name, sizeof name, "out/%04x%04x.req", net, node);
            put(top / name, 20);
            files += 1;
            break;
        }
        case 2: { // file box with one bundle
            char box[16];
            static const char d[] = "0123456789abcdefghijklmnopqrstuv";
            std::snprintf(box, sizeof box, "02%c%c%c%c%c%c.00%s", d[(net >> 10) & 31],
                          d[(net >> 5) & 31], d[net & 31], d[(node >> 10) & 31],
                          d[(node >> 5) & 31], d[node & 31], i % 2 ? "h" : "");
            fs::create_directories(top / "boxes" / box);
            put(top / "boxes" / box / "0000ffff.mo1", 3000);
            break;
        }
        case 3: // point packet
            std::snprintf(name, sizeof name, "out/%04x%04x.pnt", net, node);
            fs::create_directories(top / name);
            std::snprintf(name, sizeof name, "out/%04x%04x.pnt/%08x.hut", net, node, i % 7 + 1);
            put(top / name, 500);
            break;
        default: // second zone: crash packet and a try record
            std::snprintf(name, sizeof name, "out.001/%04x%04x.cut", net, node);
            put(top / name, 700);
            std::snprintf(name, sizeof name, "out.001/%04x%04x.try", net, node);
            std::ofstream(top / name, std::ios::binary) << std::string("\0\0\1\0\4BUSY", 9);
            files += 1;
            break;
        }
        ++files;
    }
    return files;
}

template <class F> double timeMs(F f) {
    auto s = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
}

struct Series {
    std::vector<double> t;
    double median() const { return at(t.size() / 2); }
    double min() const { return at(0); }
    double max() const { return at(t.size() - 1); }
    double at(std::size_t i) const {
        std::vector<double> s = t;
        std::sort(s.begin(), s.end());
        return s[i];
    }
};

void print(const char* what, const Series& s) {
    std::printf("%-31s %8.1f ms  (%.1f-%.1f)\n", what, s.median(), s.min(), s.max());
}

// Median and range of ours/anchor over the runs (each run measures both sides back to back).
void ratio(const char* what, const Series& ours, const Series& anchor) {
    Series r;
    for (std::size_t i = 0; i < ours.t.size(); ++i)
        r.t.push_back(ours.t[i] / anchor.t[i]);
    std::printf("ratio to %-22s %8.2f     (%.2f-%.2f)\n", what, r.median(), r.min(), r.max());
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 15, 1);
    std::string tmpl = (fs::temp_directory_path() / "kolok-rescan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path top = tmpl;
    const std::size_t files = generate(top, count);

    NullLog log;
    Outbound ob({(top / "out/").string(), 2, (top / "boxes/").string()}, log);
    NodePolicy policy;
    SystemTable systems;
    QueueView view;
    Queue queue(ob, policy, systems, {}, log, view);
    const std::string findCmd = "find '" + top.string() + "' > /dev/null";
    const std::string findSizes = "find '" + top.string() + "' -type f -printf '%s\\n' > /dev/null";
    // find started on an empty directory: what the shell and find cost before the walk.
    fs::create_directories(top / "empty");
    const std::string findStart = "find '" + (top / "empty").string() + "' > /dev/null";
    queue.rescan(); // warm-up, also of the page cache
    const std::size_t entries = queue.size();
    if (std::system(findCmd.c_str()) != 0) return 1;

    // The sides take turns in every run, so that a change of the machine's load meets both.
    Series ours, plain, sized, started;
    for (int r = 0; r < runs; ++r) {
        ours.t.push_back(timeMs([&] { queue.rescan(); }));
        plain.t.push_back(timeMs([&] { (void)!std::system(findCmd.c_str()); }));
        sized.t.push_back(timeMs([&] { (void)!std::system(findSizes.c_str()); }));
        started.t.push_back(timeMs([&] { (void)!std::system(findStart.c_str()); }));
    }
    Series walk; // find's walk alone
    for (int r = 0; r < runs; ++r)
        walk.t.push_back(plain.t[r] - started.t[r]);

    std::printf("outbound: %d addresses, %zu files, %zu queue entries; %d runs, median (range)\n",
                count, files, entries, runs);
    print("rescan", ours);
    print("find", plain);
    print("find -printf %s", sized);
    print("find, empty directory", started);
    ratio("find", ours, plain);
    ratio("find -printf %s", ours, sized);
    ratio("find less its start", ours, walk);
    std::error_code ec;
    fs::remove_all(top, ec);
    return entries == static_cast<std::size_t>(count) ? 0 : 2;
}
