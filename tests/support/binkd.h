// binkd as a test peer: its configuration in a scratch directory, and its runs as the answering
// side (-s, ended by its PID) or as a caller that polls one node and leaves (-p -P).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace kolok::test {

inline const char* const kBinkd = "/usr/sbin/binkd";

inline bool binkdInstalled() {
    return ::access(kBinkd, X_OK) == 0;
}

// binkd as own (2:5020/2) in dir: it listens on port (loopback), knows peer (2:5020/1) at
// ourPort with password ("-" for none). Its outbound is dir/outbound (zone 2), its inbounds
// dir/in (secure) and dir/in-ns, its log dir/binkd.log.
inline void writeBinkdConfig(const TempDir& dir, std::uint16_t port, std::uint16_t ourPort,
                             const std::string& password, const std::string& extra = "",
                             const std::string& own = "2:5020/2",
                             const std::string& peer = "2:5020/1") {
    for (const char* d : {"outbound", "in", "in-ns", "tmp"})
        std::filesystem::create_directories(dir / d);
    dir.write("binkd.cfg",
              "domain fidonet " + dir / "outbound" +
                  " 2\n"
                  "address " +
                  own +
                  "@fidonet\n"
                  "sysname \"binkd peer\"\n"
                  "location \"Loopback\"\n"
                  "sysop \"Binkd Sysop\"\n"
                  "nodeinfo 115200,TCP,BINKP\n"
                  "iport " +
                  std::to_string(port) +
                  "\n"
                  "bindaddr 127.0.0.1\n"
                  "inbound " +
                  dir / "in" + "\ninbound-nonsecure " + dir / "in-ns" + "\ntemp-inbound " +
                  dir / "tmp" + "\nlog " + dir / "binkd.log" + "\nloglevel 6\npid-file " +
                  dir / "binkd.pid" + "\ntimeout 30\ncall-delay 1\n" + extra + "node " + peer +
                  "@fidonet 127.0.0.1:" + std::to_string(ourPort) + " " + password + "\n");
}

// binkd answering in dir until it is ended.
inline ProgramRun binkdServer(const TempDir& dir, std::chrono::milliseconds timeout) {
    ProgramRun r;
    r.path = kBinkd;
    r.args = {"-s", dir / "binkd.cfg"};
    r.timeout = timeout;
    return r;
}

// binkd calling peer once.
inline ProgramRun binkdPoll(const TempDir& dir, std::chrono::milliseconds timeout,
                            const std::string& peer = "2:5020/1") {
    ProgramRun r;
    r.path = kBinkd;
    r.args = {"-p", "-P", peer + "@fidonet", dir / "binkd.cfg"};
    r.timeout = timeout;
    return r;
}

} // namespace kolok::test
