// Pattern pairs fed bytes from the line: the first byte gives the length of a block of patterns
// (split at line feeds), the rest is the stream. A complete match always ends the stream with
// its pattern, the position stays inside the pattern, and the print forms take any bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ui/pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t n = std::min<std::size_t>(data[0] % 64, size - 1);
    const std::string patterns(reinterpret_cast<const char*>(data + 1), n);
    const std::string stream(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
    std::vector<kolok::Pair> pairs;
    std::size_t at = 0;
    for (std::size_t nl; (nl = patterns.find('\n', at)) != std::string::npos; at = nl + 1)
        pairs.emplace_back(patterns.substr(at, nl - at), static_cast<std::uint32_t>(pairs.size()));
    pairs.emplace_back(patterns.substr(at), std::string("x"), kolok::Pair::doModem);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        for (kolok::Pair& p : pairs) {
            const auto r = p.compare(static_cast<unsigned char>(stream[i]));
            const std::string& pat = p.pattern();
            if (r == kolok::Pair::PairRez::Complete &&
                (pat.size() > i + 1 || stream.compare(i + 1 - pat.size(), pat.size(), pat) != 0))
                __builtin_trap();
            if (!pat.empty() && p.current() >= pat.size()) __builtin_trap();
        }
    }
    std::ostringstream out;
    for (const kolok::Pair& p : pairs) {
        p.printOn(out);
        static_cast<void>(p.matchesText(stream));
        static_cast<void>(p.hashValue());
    }
    return 0;
}
