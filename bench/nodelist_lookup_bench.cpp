// Nodelist lookups per second through an index written by klk!ndl (run by nodelist_bench.sh).
//
//   bench_nodelist_lookup DIR EXPECT            warm: many lookups in this process
//   bench_nodelist_lookup DIR --once Z:N/F.P    cold: one lookup, prints the line
//
// DIR holds the index and the nodelists; EXPECT is the list ndlgen -e wrote.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nodelist/lookup.h"

namespace {

struct Addr {
    int zone, net, node, point;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    using namespace kolok;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR EXPECT | DIR --once Z:N/F.P\n", argv[0]);
        return 2;
    }
    NodelistIndexOptions o;
    o.indexDirectory = argv[1];
    o.nodelistDirectory = argv[1];
    if (std::string(argv[2]) == "--once" && argc > 3) {
        Addr a{0, 0, 0, 0};
        std::sscanf(argv[3], "%d:%d/%d.%d", &a.zone, &a.net, &a.node, &a.point);
        NodelistIndex index(o, nullptr);
        const CacheItem* item = index.lookup(a.zone, a.net, a.node, a.point);
        if (!item) return 1;
        std::puts(item->line->c_str());
        return 0;
    }

    std::vector<Addr> all;
    std::ifstream in(argv[2]);
    std::string text;
    int list;
    unsigned long long offset;
    while (in >> text >> list >> offset) {
        Addr a{0, 0, 0, 0};
        std::sscanf(text.c_str(), "%d:%d/%d.%d", &a.zone, &a.net, &a.node, &a.point);
        all.push_back(a);
    }
    if (all.size() < 100) return 2;
    NodelistIndex index(o, nullptr);
    if (!index.isOpen()) return 1;

    auto run = [&](const char* what, const std::vector<Addr>& order, int rounds) {
        const auto t = std::chrono::steady_clock::now();
        std::size_t found = 0, n = 0;
        for (int r = 0; r < rounds; ++r)
            for (const Addr& a : order) {
                found += index.lookup(a.zone, a.net, a.node, a.point) != nullptr;
                ++n;
            }
        const double s = seconds(t);
        std::printf("%-44s %10.0f lookups/s  (%zu lookups, %zu found)\n", what, n / s, n, found);
        // Every address of the list is listed: one not found is a fault of the index.
        if (found != n) std::printf("  ** %zu listed addresses not found **\n", n - found);
    };
    // Forty addresses again and again: every lookup after the first round is a cache hit.
    run("warm, cache hits (40 addresses)", std::vector<Addr>(all.begin(), all.begin() + 40), 5000);
    // The list in order: misses of the cache, mostly within the cached net.
    run("warm, in address order (cache misses)", all, 1);
    // Random addresses: most lookups read a net table and a node block.
    std::vector<Addr> shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
    shuffled.resize(std::min<std::size_t>(shuffled.size(), 50000));
    run("warm, random addresses (index reads)", shuffled, 1);
    std::printf("cache fill %d%%, hits %d%%\n", index.cacheFill(), index.cacheHits());
    return 0;
}
