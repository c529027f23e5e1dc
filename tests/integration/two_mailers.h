// Two of our mailers on the loopback: node 2:5020/9999 waits on a virtual modem port and stops
// at the flag "stop.flg" (exit 4); node 2:5020/1 calls it for what its outbound holds and stops
// once its queue is empty (exit 5).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/cp866.h"

#include "tests/support/loopback_port.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace kolok::test {

inline std::string waitingConfig(std::uint16_t port) {
    return "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n InBound ./inbound\n"
           " OutBound ./out 2\n Flags ./flags\n WaitMailer 60\nEnd\n" +
           vmodemSection(port, "^r", kAnswer) +
           "Define EMSI\n Address 2:5020/9999\nEnd\n"
           "Define Process\n Flag stop.flg Exit 4\nEnd\nComplete.\n";
}

inline std::string callerConfig(std::uint16_t port) {
    return "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n InBound ./inbound\n"
           " OutBound ./out 2\n Flags ./flags\n EmptyExit 5\n WaitMailer 60\n MaxTry 3\nEnd\n" +
           vmodemSection(0, "^r", kDial) +
           "Define EMSI\n Address 2:5020/1\nEnd\n"
           "Define 2:5020/9999\n Mode Crash\n Phone \"127.0.0.1:" +
           std::to_string(port) + "\"\n Time CM\nEnd\nComplete.\n";
}

// The caller's outbound entry of 2:5020/9999 (net 5020 = 0x139c, node 9999 = 0x270f).
inline const char* kToWaiting = "out/139c270f";

inline ProgramRun mailerIn(const TempDir& dir, std::chrono::milliseconds timeout,
                           const std::string& config = "Kolok!.Ctl") {
    return mailerRun(dir, {config}, timeout);
}

// A mailer's log in UTF-8.
inline std::string logOf(const TempDir& dir) {
    return utf8FromCp866(TempDir::readFile(dir / "Kolok!.Log"));
}

// Waits up to limit for text (UTF-8) to appear in the mailer's log.
inline bool waitFor(const TempDir& dir, const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (logOf(dir).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace kolok::test
