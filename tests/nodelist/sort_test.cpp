#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "nodelist/indexer.h"

using namespace kolok::ndx;

// The sort must give what a stable sort gives (equal addresses in reading order, signed
// order of the numbers), for nearly sorted lists as nodelists are and for shuffled ones.
TEST(IndexSort, SameAsStableSort) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        std::vector<IndexEntry> e;
        const int n = 1 + static_cast<int>(rng() % 3000);
        const bool shuffled = round % 4 == 3;
        for (int i = 0; i < n; ++i) {
            const int net = shuffled ? static_cast<int>(rng() % 7) : i / 10;
            const auto v = [&](int x) { return static_cast<std::int16_t>(x); };
            IndexEntry x{v(1 + static_cast<int>(rng() % 2 == 0 && shuffled)), v(net),
                         v(static_cast<int>(rng() % 5) - 2 + (shuffled ? 0 : i % 10)), 0,
                         static_cast<std::uint32_t>(i)};
            if (rng() % 25 == 0)
                x.net = v(static_cast<int>(rng() % 70000)); // region lines, big nets
            e.push_back(x);
        }
        std::vector<IndexEntry> expected = e;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const IndexEntry& a, const IndexEntry& b) {
                             return std::tie(a.zone, a.net, a.node, a.point) <
                                    std::tie(b.zone, b.net, b.node, b.point);
                         });
        sortEntries(e);
        ASSERT_EQ(e.size(), expected.size());
        for (std::size_t i = 0; i < e.size(); ++i)
            ASSERT_EQ(e[i].location, expected[i].location) << round << " " << i;
    }
}
