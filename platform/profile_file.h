// The user profile: a per-user text file of named values under an application's section,
//
//     [Kolok! Mailer]
//     PollAddress=2:5020/1
//     PollFlavour=1
//
// in the user's configuration directory. Values are kept byte for byte; a backslash, a line
// feed and a carriage return in a value are written as \\, \n and \r. The file is replaced
// whole on each save: a new file beside it, then a rename.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kolok {

using ProfileValues = std::map<std::string, std::string>;

// The profile file's path: $XDG_CONFIG_HOME/kolok/profile.ini, else
// $HOME/.config/kolok/profile.ini; empty when neither variable gives an absolute path.
std::string userProfilePath();

// The largest profile file read; a longer one counts as damaged.
inline constexpr std::size_t kProfileLimit = 64 * 1024;

// Reads the values of the application's section from a profile text. False when the text is
// not a profile (a line that is neither a section, a value, a comment nor blank; a NUL; a bad
// escape); other sections and blank or ';' / '#' lines are passed over.
bool parseProfile(std::string_view text, std::string_view application, ProfileValues& out);
// The text of a profile holding one section.
std::string formatProfile(std::string_view application, const ProfileValues& values);

// clang-format off
enum class [[nodiscard]] ProfileRead { Ok, Missing, Unreadable, Damaged };
enum class [[nodiscard]] ProfileWrite { Ok, NoDirectory, Failed };
// clang-format on

// Reads the file; error gets the system error number of Unreadable.
ProfileRead readProfileFile(const std::string& path, std::string_view application,
                            ProfileValues& out, int& error);
// Writes the file: the directories leading to it are created with mode 0700 when missing, the
// new text goes to a fresh file created beside it (never through a link) and is renamed over
// the old one. error gets the system error number.
ProfileWrite writeProfileFile(const std::string& path, std::string_view application,
                              const ProfileValues& values, int& error);

} // namespace kolok
