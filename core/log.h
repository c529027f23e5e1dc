// The log: every thread writes log lines through logMessage, which formats the text and hands
// it to a Log. The log server (core/log_server.h) is the real Log; tests use a recording one.
//
// Line conventions: a text beginning with "!" is shown on the screen only; one beginning with
// "?" is a transfer debug line (the transfer code drops it unless ZDebug is set).
// Texts are CP866 (see platform/cp866.h).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kolok {

class Log {
  public:
    virtual ~Log() = default;
    // Queues one formatted line; returns 0 when it was queued.
    virtual int post(std::string line) = 0;
    // The same for a text the caller keeps; a Log may override it to copy without allocating.
    virtual int postText(std::string_view line) { return post(std::string(line)); }
    // Asks for the buffered lines to be written to the file now.
    virtual void flush() {}
    // Waits until the lines posted so far are written and shown (a terminal window shows them
    // where they were logged, not in the middle of what the remote sends next).
    virtual void settle() {}
};

// Longest text a line may carry; longer formatted texts are cut to this length.
inline constexpr std::size_t kLogLineLimit = 16383;

// printf-style; returns the Log's result (0 = queued). A CP866 format is written with its
// arguments as CP_FMT("...", args) (platform/cp866.h), so that the compiler checks them.
int logMessage(Log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int logMessageV(Log& log, const char* format, std::va_list args);

// Posts a text as it is, without formatting (cut to kLogLineLimit): for fixed texts such as
// logText(log, "Hет доступа к поpту"_cp), which a printf-style call would take as a format.
int logText(Log& log, std::string_view text);

// Formats like logMessage without posting (cut to kLogLineLimit).
std::string formatLine(const char* format, std::va_list args);

} // namespace kolok
