// Patterns come from configuration files: the compiler and the matcher must survive any bytes.
// Input: the pattern, a newline, the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = in.find('\n');
    std::string_view pattern = in.substr(0, nl);
    std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::string error;
    if (auto re = kolok::Regex::compile(pattern, error)) re->match(text, &error);
    return 0;
}
