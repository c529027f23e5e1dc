// Our mailer set up to meet ifcico (tests/support/ifcico.h) on the loopback: we are
// 2:5020/1, ifcico is 2:5020/2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/ifcico.h"
#include "tests/support/mailer_config.h"

namespace kolok::test {

inline const std::string kUs = "2:5020/1", kPeer = "2:5020/2";

// Our configuration: a virtual modem listening on port, stopped by the flag stop.flg with
// stopCode; with peerPhone, ifcico is a system to call there. extraMisc adds lines to the
// Miscellaneous section.
inline std::string ifcicoPeerConfig(std::uint16_t port, std::optional<std::uint16_t> peerPhone,
                                    const std::string& system, int stopCode,
                                    const std::string& extraMisc = "") {
    std::string c = "Define Miscellaneous\n"
                    " Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n Flags ./flags\n"
                    " InBound ./in\n WaitMailer 20\n" +
                    extraMisc + "End\n" + vmodemSection(port, "|") + "Define EMSI\n Address " +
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
