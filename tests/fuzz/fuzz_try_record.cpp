// ".try" records: any bytes parse or fail without reading past them; a parsed record written
// again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mailflow/queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    kolok::TryRecord r;
    if (!kolok::parseTry(bytes, r)) return 0;
    kolok::TryRecord back;
    if (!kolok::parseTry(kolok::formatTry(r), back) || back.connects != r.connects ||
        back.failures != r.failures || back.lastResult != r.lastResult)
        std::abort();
    return 0;
}
