#include "terminal/terminal_names.h"

#include <algorithm>

#include "config/action.h"
#include "mailflow/request_server.h"
#include "platform/files.h"

namespace kolok {

int terminalKeyCode(const char* name) {
    return keyCode(name);
}

std::vector<std::string> matchingFiles(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> files;
    readDirectory(dir.empty() ? "." : dir, [&](std::string_view entry, EntryType type, int) {
        if (type != EntryType::Regular && type != EntryType::Unknown) return;
        if (wildcardMatch(pattern, entry)) files.push_back(dir + std::string(entry));
    });
    std::erase_if(files, [](const std::string& f) { return !regularFileExists(f); });
    return files;
}

} // namespace kolok
