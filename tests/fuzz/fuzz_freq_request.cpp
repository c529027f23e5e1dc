// The file request readers: the input is a request file, then after a zero byte a files.bbs,
// then after another a file name. Lines are read within their limit, names carry no blank and
// no separator, a name without wildcards matches itself, and descriptions are found without
// reading past the list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailflow/request_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t a = all.find('\0');
    const std::string_view request = all.substr(0, a);
    const std::string_view rest =
        a == std::string_view::npos ? std::string_view{} : all.substr(a + 1);
    const std::size_t b = rest.find('\0');
    const std::string_view filesBbs = rest.substr(0, b);
    const std::string_view name =
        b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);

    std::string copy(request);
    std::FILE* f = fmemopen(copy.data(), copy.size() ? copy.size() : 1, "rb");
    if (!f) return 0;
    std::string line;
    while (kolok::readLimitedLine(f, line, kolok::kRequestLineLimit)) {
        if (line.size() > kolok::kRequestLineLimit) std::abort();
        const std::string n = kolok::requestName(line);
        if (n.find_first_of(" \t\r\n") != std::string::npos) std::abort();
        const std::string_view last = kolok::lastComponent(n);
        if (last.find_first_of("/\\:") != std::string_view::npos) std::abort();
        if (last.find_first_of("*?") == std::string_view::npos && !kolok::wildcardMatch(last, last))
            std::abort();
        if (!kolok::wildcardMatch("*", last)) std::abort();
        (void)kolok::wildcardMatch(last, name);
    }
    std::fclose(f);

    if (auto d = kolok::describeFromList(filesBbs, name)) {
        if (d->size() > filesBbs.size()) std::abort();
    }
    return 0;
}
