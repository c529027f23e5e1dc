// Names of received files: the safe inbound name of a name the remote sent, the next free
// duplicate name, and look-ups that ignore case as the inbound's other readers do.
#pragma once

#include <cstdint>
#include <string>

namespace kolok {

// Longest file name stored in the inbound (the resume base keeps 299 characters of a path).
inline constexpr std::size_t kMaxReceivedName = 120;

// The file name under which a name sent by the remote is stored: the part after its last
// '/', '\' or ':'; control characters, blanks and characters that mean something to a shell
// become '_'; a leading '.' or '-' becomes '_'; cut to kMaxReceivedName (keeping a short
// extension). Empty when nothing usable is left ("", ".", "..").
std::string safeReceivedName(const std::string& sent);
// The received name as the log shows it: control characters as \xNN, cut to 80 characters.
std::string printableName(const std::string& sent);

// Directory part of a path with its trailing '/', or "" when there is none.
std::string dirOf(const std::string& path);
// File part of a path.
std::string fileOf(const std::string& path);

// The path of an existing entry whose file name equals path's ignoring case (the exact name
// first), or "" when there is none.
std::string existingIgnoreCase(const std::string& path);

// The next free duplicate name: FILE.ZIP -> File.Ziq (the last component counted like an
// odometer, 0-9 then A-Z). A mail packet or .tic file keeps the extension its tosser looks for
// and gets a new base name instead: eight hexadecimal digits counted up from now until free,
// in the case of the extension (PKT5.PKT -> 5F3A1B2C.PKT, 0000abcd.pkt -> 5f3a1b2c.pkt).
// Returns path itself when no entry of that name exists.
std::string duplicateName(const std::string& path, std::uint32_t now);

} // namespace kolok
