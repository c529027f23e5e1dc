// Nodelist text as the indexer and the lookup see it: split into lines (offsets, CR LF, Ctrl-Z,
// over-long lines), each line recognised, and each line made into a cache item.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nodelist/cache_item.h"
#include "nodelist/nodelist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok;
    std::size_t pos = 0;
    ndx::NodelistLineReader reader([&](char* b, std::size_t n) -> long {
        n = std::min<std::size_t>({n, size - pos, 1 + (pos % 97)}); // uneven pieces
        if (n) std::memcpy(b, data + pos, n);
        pos += n;
        return static_cast<long>(n);
    });
    // The same input in one piece gives the same lines: where the reads end does not matter.
    std::size_t wholePos = 0;
    ndx::NodelistLineReader whole([&](char* b, std::size_t n) -> long {
        n = std::min(n, size - wholePos);
        if (n) std::memcpy(b, data + wholePos, n);
        wholePos += n;
        return static_cast<long>(n);
    });
    ndx::NodelistLine line, same;
    std::uint64_t last = 0;
    while (reader.next(line)) {
        if (!whole.next(same) || same.offset != line.offset || same.cut != line.cut ||
            same.text != line.text)
            __builtin_trap();
        if (line.offset < last || line.offset > size || line.text.size() > ndx::kNodelistLineLimit)
            __builtin_trap();
        last = line.offset;
        // The short pass for the common form and the general path agree.
        const ndx::ParsedLine p = ndx::parseNodelistLine(line.text);
        const ndx::ParsedLine g = ndx::parseNodelistLineGeneral(line.text);
        if (p.kind != g.kind || p.number != g.number || p.zone != g.zone || p.net != g.net ||
            p.node != g.node)
            __builtin_trap();
        CacheItem item(2, 5020, 1, 0, line.text);
        if (!item.line || item.line->back() != ',') __builtin_trap();
        for (int f = 0; f < 12; ++f)
            (void)item.getNdlField(f);
    }
    if (whole.next(same)) __builtin_trap();
    return 0;
}
