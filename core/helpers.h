// The shared string, path and time helpers. Texts are returned as std::string (the caller owns
// them); texts are CP866.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace kolok {

class Log;

// Minutes and seconds: "%02u:%02u" below 100 minutes, else the minutes alone as "%5lu".
// Negative counts as 0.
std::string MAKETIME(std::int64_t seconds);

// With date set: the local time t as "%a %d %b %H:%M:%S" (English names). Otherwise t taken as
// a duration: "[d-][hh:]mm:ss" (days, then hours when there are hours or days).
std::string STRTIME(std::int64_t t, bool date);

// A size as bytes ("999"), kilobytes ("1K") or megabytes ("2M"), rounded to nearest.
std::string STRBIG(std::uint64_t size);

// h = (h * 2) XOR c over the bytes taken as signed 8-bit values, wrapping in 32 bits.
std::int32_t STRHASH(std::string_view text);

// 1 when text begins with prefix, ignoring case; else 0.
int BEGIN(std::string_view prefix, std::string_view text);
// 1 when part occurs in text, ignoring case; else 0.
int INCLUDESTR(std::string_view text, std::string_view part);
// The same length and the same bytes but for case (std::tolower); a NUL byte is a byte like any
// other, so a received password with one in it is compared whole.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Every Latin letter of the last path component lower case, except one that starts the
// component or follows a non-letter, which is upper case: /fido/KOLOK!.CTL -> /fido/Kolok!.Ctl.
// Directory components are left as they are (names are case-sensitive here).
void capitalize(std::string& path);

// Creates the directory (path may end in "/") and every missing parent. 0 on success; 5 when
// the path or a parent exists and is not a directory; otherwise the errno value of the failure.
int MAKEPATH(std::string_view path);
// Creates the directories leading to a file; result as MAKEPATH. A bare name needs nothing.
int MAKEFILEPATH(std::string_view file);

// Writes the text with each byte below 32 as "\x" and two upper-case hex digits; a null
// text as "<NULL>".
void STRITEM(std::ostream& out, const char* text);
void STRITEM(std::ostream& out, std::string_view text);

// Today's greeting index: 29 May 1, 1 April 2, 31 December 3, 7 January 4, else 0 — chosen
// with chance a/b (never when b is 0) and only when below c.
int TODAYMESSAGE(int a, int b, int c);
// The same for a given random draw (0 <= draw < b) and local date.
int todayMessageIndex(int a, int b, int c, int draw, int month, int day);
// The greeting of a TODAYMESSAGE index (0 any day, 1 29 May, 2 1 April, 3 31 December,
// 4 7 January), with its leading "!": logged after the schedule is loaded, sent to callers.
const char* greetingText(int index);

// The text of the C library's last error number (errno).
std::string SYSERR();

// Reports the system's text for an error code: "Linux ошибка:" and each line of the text as
// "  %s". To the log when log is given, otherwise on standard output.
void reportSystemError(Log* log, int code);

} // namespace kolok
