#include "platform/owner_mark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kolok {

namespace {

constexpr std::string_view kTag = "Kolok! ";

std::string hostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "?";
    return host;
}

struct Mark {
    long pid = 0;
    std::string_view host;
};

bool parse(std::string_view content, Mark& m) {
    if (content.substr(0, kTag.size()) != kTag) return false;
    content.remove_prefix(kTag.size());
    const std::size_t blank = content.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 10) return false;
    long pid = 0;
    for (char c : content.substr(0, blank)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    // No process of this system has a number beyond what pid_t holds.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    std::string_view host = content.substr(blank + 1);
    const std::size_t nl = host.find('\n');
    if (nl == std::string_view::npos) return false; // cut while being written
    m.pid = pid;
    m.host = host.substr(0, nl);
    return true;
}

} // namespace

std::string ownerMark() {
    return std::string(kTag) + std::to_string(::getpid()) + " " + hostName() + "\n";
}

long ownerPid(std::string_view content) {
    Mark m;
    return parse(content, m) ? m.pid : 0;
}

OwnerState ownerState(std::string_view content) {
    Mark m;
    if (!parse(content, m) || m.host != hostName()) return OwnerState::NotOurs;
    if (::kill(static_cast<pid_t>(m.pid), 0) == 0 || errno != ESRCH) return OwnerState::Alive;
    return OwnerState::Gone;
}

} // namespace kolok
