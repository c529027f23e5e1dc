// Our mailer waiting for calls on a loopback port, as the benchmarks against ifcico start it:
// its configuration in <dir>/us and the run of the program there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace kolok::bench {

inline void writeWaitingMailer(const test::TempDir& dir, int port) {
    std::filesystem::create_directories(dir / "us");
    dir.write("us/Kolok!.Ctl", "Define Miscellaneous\n LogName Kolok!.Log\n OutBound ./out 2\n"
                               " InBound ./in\n WaitMailer 60\nEnd\n"
                               "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:" +
                                   std::to_string(port) +
                                   "\"\n Init \"ATZ^r\"\n Answer \"ATA^r\"\nEnd\n"
                                   "Define EMSI\n Address 2:5020/2\nEnd\nComplete.\n");
}

inline test::ProgramRun waitingMailerRun(const test::TempDir& dir,
                                         std::chrono::milliseconds timeout) {
    test::ProgramRun r;
    r.path = test::binPath("kolok!2");
    r.args = {"Kolok!.Ctl"};
    r.workDir = dir / "us";
    r.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    r.timeout = timeout;
    return r;
}

} // namespace kolok::bench
