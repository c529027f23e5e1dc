// printf-style formatting for log lines, faster than the C library's for the conversions log
// lines use (d i u x X o c s % with flags - + space 0, width, precision, * and the length
// modifiers hh h l ll z j t). Anything else (floating point, %p, %n, "#", positional
// arguments, a null %s) is handed to vsnprintf, so the result is always what vsnprintf gives.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kolok {

// Writes at most size - 1 bytes and a NUL into out (size > 0). Returns the number of bytes
// written (not the full length when the text was cut), or -1 on a format error.
int formatText(char* out, std::size_t size, const char* format, std::va_list args);

} // namespace kolok
