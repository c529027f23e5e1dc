// Names the terminal looks up: key codes by their configuration names, and the files a name
// with wildcards matches.
#pragma once

#include <string>
#include <vector>

namespace kolok {

// The PC key code of a key name ("f1", "alt-x", "pageup" ...); -1 for an unknown name.
int terminalKeyCode(const char* name);

// The regular files a path matches whose last component may hold "*" and "?" (compared
// without regard to case), in directory order, as the directory names them.
std::vector<std::string> matchingFiles(const std::string& path);

} // namespace kolok
