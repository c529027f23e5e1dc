// Reads an index file back into its entries (in file order) for the indexer's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodelist/index_format.h"

namespace kolok::test {

struct IndexImage {
    struct Entry {
        int zone, net, node, point;
        unsigned list;
        std::uint32_t offset;
        std::string text() const {
            std::string t =
                std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
            if (point) t += "." + std::to_string(point);
            return t;
        }
    };
    bool ok = false;
    std::vector<std::string> names;
    std::vector<Entry> entries;

    std::vector<std::string> addresses() const {
        std::vector<std::string> out;
        for (const Entry& e : entries)
            out.push_back(e.text());
        return out;
    }

    // Walks the zone table, each zone's net table and each net's node block.
    static IndexImage read(const std::string& image) {
        IndexImage r;
        auto at = [&](std::size_t pos, std::size_t n) { return pos + n <= image.size(); };
        auto u8p = [&](std::size_t pos) {
            return reinterpret_cast<const unsigned char*>(image.data() + pos);
        };
        if (!at(0, 2)) return r;
        const std::size_t zones = ndx::getU16(u8p(0));
        if (!at(2, zones * 6 + 1)) return r;
        std::size_t pos = 2 + zones * 6;
        const std::size_t lists = u8p(pos)[0];
        ++pos;
        for (std::size_t i = 0; i < lists; ++i) {
            if (!at(pos, 1) || !at(pos + 1, u8p(pos)[0])) return r;
            r.names.push_back(image.substr(pos + 1, u8p(pos)[0]));
            pos += 1 + u8p(pos)[0];
        }
        for (std::size_t z = 0; z < zones; ++z) {
            const int zone = static_cast<std::int16_t>(ndx::getU16(u8p(2 + z * 6)));
            const std::size_t table = ndx::getU32(u8p(4 + z * 6));
            if (!at(table, 2)) return r;
            const std::size_t nets = ndx::getU16(u8p(table));
            if (!at(table + 2, nets * 6)) return r;
            for (std::size_t n = 0; n < nets; ++n) {
                const int net = static_cast<std::int16_t>(ndx::getU16(u8p(table + 2 + n * 6)));
                const std::size_t block = ndx::getU32(u8p(table + 4 + n * 6));
                if (!at(block, 2)) return r;
                const std::size_t count = ndx::getU16(u8p(block));
                if (!at(block + 2, count * 8)) return r;
                for (std::size_t i = 0; i < count; ++i) {
                    const unsigned char* e = u8p(block + 2 + i * 8);
                    const std::uint32_t loc = ndx::getU32(e + 4);
                    r.entries.push_back({zone, net, static_cast<std::int16_t>(ndx::getU16(e + 2)),
                                         static_cast<std::int16_t>(ndx::getU16(e)), loc >> 24,
                                         loc & 0xFFFFFF});
                }
            }
        }
        r.ok = true;
        return r;
    }
};

} // namespace kolok::test
