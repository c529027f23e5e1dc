// Command lines of outside programs: the words of a configured command with the "%Port",
// "%Handle", "%Baud", "%Address", "%Elapsed", "%Name", "%Box", "%List" and "%Temp" tokens
// replaced, and the command processor in front ($COMSPEC or /bin/sh, then "-c").
//
// The words are joined into the one command text the shell reads. The configured words go in
// as written (the operator may use the shell's syntax); every value put in for a token is
// quoted so that the shell takes it as one literal word, whatever it contains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"

namespace kolok {

class Outbound;

// What the tokens are replaced with.
struct CommandFacts {
    std::string port;                     // %Port: the device path
    int handle = -1;                      // %Handle: the port's descriptor, -1 when closed
    std::uint32_t baud = 0;               // %Baud: the connect speed
    const FIDOAddress* address = nullptr; // %Address, %Box, %List, %Temp
    std::uint32_t elapsed = 0;            // %Elapsed: seconds of the session
    std::optional<std::string> name;      // %Name: the matched file; none: "*not available*"
};

// Splits at every blank: two blanks give an empty word, a leading blank an empty first word;
// a trailing blank adds no word and an empty text gives none.
std::vector<std::string> splitCommandWords(std::string_view text);

// The value as one word for a POSIX shell: unchanged when it holds only characters the shell
// never treats specially, otherwise in single quotes; the empty text becomes ''.
std::string shellWord(std::string_view value);

// The text shown for a value that cannot be formed ("*Hе указано*", CP866).
const char* notGivenText();

// The words of text with the tokens (compared without regard to case) replaced by their
// shell-quoted values; empty words become ''. outbound may be null (%Box, %List and %Temp
// then give the not-given text).
std::vector<std::string> expandCommandWords(std::string_view text, const CommandFacts& facts,
                                            const Outbound* outbound);

// The argument list of a command: the command processor ($COMSPEC, else /bin/sh), "-c" and
// the words joined by blanks into one text. comspec: the variable's value, none when unset.
std::vector<std::string> commandArguments(const std::vector<std::string>& words,
                                          const std::optional<std::string>& comspec);

// The entries of an argument list joined by single blanks (the "Выполняю" line).
std::string joinArguments(const std::vector<std::string>& list);

} // namespace kolok
