// The mark this program writes into the flags it creates (process number and host), and the
// test whether the process of such a mark is gone.
#pragma once

#include <string>
#include <string_view>

namespace kolok {

// "Kolok! <pid> <host>\n" for this process.
std::string ownerMark();

// Whether the writer of a flag's content can be shown to be gone: the content is a mark of
// ours, written on this host, by a process that no longer exists. Anything else (an empty
// flag of another program, another host, a living process) is not gone.
enum class OwnerState { NotOurs, Alive, Gone };
OwnerState ownerState(std::string_view content);

// The process number of a mark of ours; 0 for other content.
long ownerPid(std::string_view content);

} // namespace kolok
