#include "mailflow/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/helpers.h"
#include "mailflow/outbound.h"
#include "platform/cp866.h"

namespace kolok {

namespace {

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && BEGIN(b, a);
}

bool plainShellChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("%+,-./:=@_", c) != nullptr;
}

std::optional<std::string> directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash + 1);
}

// A unique name in dir: the file is created, closed and deleted again.
std::optional<std::string> uniqueName(const std::string& dir) {
    std::string name = dir + "XXXXXXXX.tmp";
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    ::unlink(name.c_str());
    return name;
}

std::optional<std::string> boxValue(const FIDOAddress* a, const Outbound* out) {
    if (!a || !out || out->options().tBoxes.empty()) return std::nullopt;
    std::optional<std::string> dir = out->tboxDirectory(*a);
    if (!dir) return std::nullopt;
    if (!dir->empty() && dir->back() == '/') dir->pop_back();
    return dir;
}

std::optional<std::string> listValue(const FIDOAddress* a, const Outbound* out) {
    if (!a || !out) return std::nullopt;
    return out->filePath(*a, "qlo");
}

std::optional<std::string> tempValue(const FIDOAddress* a, const Outbound* out) {
    if (!a || !out) return std::nullopt;
    const std::optional<std::string> base = out->baseName(*a);
    if (!base) return std::nullopt;
    const std::optional<std::string> dir = directoryOf(*base);
    if (!dir) return std::nullopt;
    return uniqueName(*dir);
}

// The replacement of a token word, none when the word is no token.
std::optional<std::string> tokenValue(std::string_view word, const CommandFacts& f,
                                      const Outbound* out) {
    auto orNotGiven = [](const std::optional<std::string>& v) {
        return v ? *v : std::string(notGivenText());
    };
    if (sameWord(word, "%Port")) return f.port;
    if (sameWord(word, "%Handle")) return std::to_string(f.handle);
    if (sameWord(word, "%Baud")) return std::to_string(f.baud);
    if (sameWord(word, "%Address")) return f.address ? f.address->text() : std::string();
    if (sameWord(word, "%Elapsed")) return std::to_string(f.elapsed);
    if (sameWord(word, "%Name")) return f.name ? *f.name : std::string("*not available*");
    if (sameWord(word, "%Box")) return orNotGiven(boxValue(f.address, out));
    if (sameWord(word, "%List")) return orNotGiven(listValue(f.address, out));
    if (sameWord(word, "%Temp")) return orNotGiven(tempValue(f.address, out));
    return std::nullopt;
}

} // namespace

const char* notGivenText() {
    static const std::string text = "*Hе указано*"_cp;
    return text.c_str();
}

std::vector<std::string> splitCommandWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t blank = text.find(' ', from);
        if (blank == std::string_view::npos) {
            words.emplace_back(text.substr(from));
            break;
        }
        words.emplace_back(text.substr(from, blank - from));
        from = blank + 1;
    }
    return words;
}

std::string shellWord(std::string_view value) {
    bool plain = !value.empty();
    for (unsigned char c : value)
        if (!plainShellChar(c)) plain = false;
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> expandCommandWords(std::string_view text, const CommandFacts& facts,
                                            const Outbound* outbound) {
    std::vector<std::string> words = splitCommandWords(text);
    for (std::string& w : words) {
        if (std::optional<std::string> v = tokenValue(w, facts, outbound))
            w = shellWord(*v);
        else if (w.empty())
            w = "''";
    }
    return words;
}

std::vector<std::string> commandArguments(const std::vector<std::string>& words,
                                          const std::optional<std::string>& comspec) {
    std::string command;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) command += ' ';
        command += words[i];
    }
    return {comspec && !comspec->empty() ? *comspec : std::string("/bin/sh"), "-c", command};
}

std::string joinArguments(const std::vector<std::string>& list) {
    std::string joined;
    for (const std::string& entry : list)
        joined += entry + " ";
    if (!joined.empty()) joined.pop_back();
    return joined;
}

} // namespace kolok
