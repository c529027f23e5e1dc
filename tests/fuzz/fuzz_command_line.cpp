// A received file's name (any bytes) put into a command line for the shell: read back by the
// shell's quoting rules it must give the name itself, as one word. The configured text is split
// at every blank and joins back to itself.
// Input: the command text, a NUL, the name.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mailflow/command_line.h"

namespace {

// One word read as a POSIX shell reads it, limited to what a quoted value may hold: plain
// characters, '...' and \'. Anything else (a blank, an operator, an expansion) fails.
bool unquote(std::string_view w, std::string& out) {
    std::size_t i = 0;
    while (i < w.size()) {
        const char c = w[i];
        if (c == '\'') {
            const std::size_t end = w.find('\'', i + 1);
            if (end == std::string_view::npos) return false;
            out.append(w.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '\\') {
            if (i + 1 >= w.size() || w[i + 1] != '\'') return false;
            out += '\'';
            i += 2;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%+,-./:=@_", c)) {
            out += c;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string_view text = in.substr(0, nul);
    const std::string name(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));

    std::string joined;
    const auto words = kolok::splitCommandWords(text);
    for (std::size_t i = 0; i < words.size(); ++i)
        joined += (i ? " " : "") + words[i];
    std::string_view expected = text;
    if (!expected.empty() && expected.back() == ' ') expected.remove_suffix(1);
    if (joined != expected) std::abort();

    kolok::CommandFacts facts;
    facts.name = name;
    const auto expanded = kolok::expandCommandWords("%Name", facts, nullptr);
    std::string back;
    if (expanded.size() != 1 || !unquote(expanded[0], back) || back != name) std::abort();
    kolok::expandCommandWords(text, facts, nullptr);
    return 0;
}
