// The owner mark read from a busy flag: any content. Only a whole mark of ours names a
// process, by a number a process of this system can have; this process's own mark reads back
// as alive, with its number.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/owner_mark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const long pid = kolok::ownerPid(content);
    if (pid < 0 || pid > INT_MAX) std::abort();
    if (pid != 0 && content.substr(0, 7) != "Kolok! ") std::abort();
    const kolok::OwnerState state = kolok::ownerState(content);
    if (pid == 0 && state != kolok::OwnerState::NotOurs) std::abort();
    if (pid == ::getpid() && state == kolok::OwnerState::Gone) std::abort();

    static const std::string own = kolok::ownerMark();
    if (kolok::ownerPid(own) != ::getpid() || kolok::ownerState(own) != kolok::OwnerState::Alive)
        std::abort();
    // A flag cut short while it was written is no mark.
    if (size < own.size() && own.compare(0, size, content) == 0 && kolok::ownerPid(content) != 0)
        std::abort();
    return 0;
}
