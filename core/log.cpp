#include "core/log.h"

#include <cstdio>

namespace kolok {

std::string formatLine(const char* format, std::va_list args) {
    char block[kLogLineLimit + 1];
    int n = std::vsnprintf(block, sizeof block, format, args);
    if (n < 0) return {};
    return std::string(block, static_cast<std::size_t>(n) < kLogLineLimit ? n : kLogLineLimit);
}

int logMessageV(Log& log, const char* format, std::va_list args) {
    return log.post(formatLine(format, args));
}

int logMessage(Log& log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int rc = logMessageV(log, format, args);
    va_end(args);
    return rc;
}

} // namespace kolok
