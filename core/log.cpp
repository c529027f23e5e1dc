#include "core/log.h"

#include <cstdio>

#include "core/format.h"

namespace kolok {

std::string formatLine(const char* format, std::va_list args) {
    char block[kLogLineLimit + 1];
    const int n = formatText(block, sizeof block, format, args);
    return n < 0 ? std::string() : std::string(block, static_cast<std::size_t>(n));
}

int logMessageV(Log& log, const char* format, std::va_list args) {
    char block[kLogLineLimit + 1];
    const int n = formatText(block, sizeof block, format, args);
    return log.postText(n < 0 ? std::string_view()
                              : std::string_view(block, static_cast<std::size_t>(n)));
}

int logText(Log& log, std::string_view text) {
    return log.postText(text.substr(0, kLogLineLimit));
}

int logMessage(Log& log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int rc = logMessageV(log, format, args);
    va_end(args);
    return rc;
}

} // namespace kolok
