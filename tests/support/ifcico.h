// ifcico as a test peer, run through tests/integration/ifcico_peer.sh (which gives it a TCP line
// with socat).
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace kolok::test {

inline const char* const kIfcico = "/usr/lib/ifmail/ifcico";

// ifcico and socat are both there.
inline bool ifcicoInstalled() {
    return ::access(kIfcico, X_OK) == 0 &&
           (::access("/usr/bin/socat", X_OK) == 0 || ::access("/bin/socat", X_OK) == 0);
}

// One run of the peer script: "config DIR ...", "answer DIR PORT" or "call DIR PORT ADDRESS".
// limitSeconds bounds ifcico itself; debug chooses its debug categories (the script's default
// when empty).
inline ProgramRun ifcicoScript(std::vector<std::string> args, int limitSeconds,
                               std::chrono::milliseconds timeout, const std::string& debug = "") {
    ProgramRun r;
    r.path = "/bin/bash";
    r.args = {sourcePath("tests/integration/ifcico_peer.sh")};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.env = {"IFCICO_LIMIT=" + std::to_string(limitSeconds)};
    if (!debug.empty()) r.env.push_back("IFCICO_DEBUG=" + debug);
    r.timeout = timeout;
    return r;
}

} // namespace kolok::test
