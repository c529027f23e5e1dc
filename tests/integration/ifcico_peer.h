// ifcico as a test peer through tests/integration/ifcico_peer.sh, and our mailer set up to meet
// it on the loopback: we are 2:5020/1, ifcico is 2:5020/2.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mailer_config.h"
#include "tests/support/program.h"

namespace kolok::test {

inline const char* const kIfcico = "/usr/lib/ifmail/ifcico";
inline const std::string kUs = "2:5020/1", kPeer = "2:5020/2";

// ifcico and socat (which gives ifcico its TCP line) are both there.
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

// Our configuration: a virtual modem listening on port, stopped by the flag stop.flg with
// stopCode; with peerPhone, ifcico is a system to call there. extraMisc adds lines to the
// Miscellaneous section.
inline std::string ifcicoPeerConfig(std::uint16_t port, std::optional<std::uint16_t> peerPhone,
                                    const std::string& system, int stopCode,
                                    const std::string& extraMisc = "") {
    std::string c = "Define Miscellaneous\n"
                    " Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n Flags ./flags\n"
                    " InBound ./in\n WaitMailer 20\n" +
                    extraMisc +
                    "End\n" + vmodemSection(port, "|") + "Define EMSI\n Address " +
                    kUs + "\n System \"" + system +
                    "\"\n SysOp \"Test Sysop\"\nEnd\n"
                    "Define Process\n Flag stop.flg Exit " +
                    std::to_string(stopCode) + "\nEnd\n";
    if (peerPhone)
        c += "Define " + kPeer + "\n Phone \"127.0.0.1:" + std::to_string(*peerPhone) +
             "\"\n Time CM\nEnd\n"; // working hours: normal mail may be called for
    return c + "Complete.\n";
}

} // namespace kolok::test
