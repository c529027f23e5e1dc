// Parts of our mailer's configuration that the tests running the programs share.
#pragma once

#include <string>

#include "line/modem.h"

namespace kolok::test {

// The modem commands a virtual modem section sets besides Init "ATZ".
enum VmodemCommands : unsigned {
    kAnswer = 1, // Answer "ATA"
    kHangUp = 2, // HangUp "v`^ATH0"
    kDial = 4,   // DialPrefix "ATD", DialSuffix
    kAllCommands = kAnswer | kHangUp | kDial,
};

// The "Define Modem" section of a virtual modem on 127.0.0.1:port (0: any port, for a mailer
// that only calls), each command ended by eol ("^r" or "|").
inline std::string vmodemSection(int port, const std::string& eol = "^r",
                                 unsigned commands = kAllCommands) {
    std::string s = "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:" + std::to_string(port) +
                    "\"\n Init \"ATZ" + eol + "\"\n";
    if (commands & kAnswer) s += " Answer \"ATA" + eol + "\"\n";
    if (commands & kHangUp) s += " HangUp \"v`^ATH0" + eol + "\"\n";
    if (commands & kDial) s += " DialPrefix \"ATD\"\n DialSuffix \"" + eol + "\"\n";
    return s + "End\n";
}

// The same commands, ended by "|", for a Modem of a mailer run in the test's own process.
inline ModemSettings vmodemSettings() {
    ModemSettings m;
    m.Init = "ATZ|";
    m.Answer = "ATA|";
    m.OffHook = "v`^ATH0|";
    m.DialPref = "ATD";
    m.DialSuf = "|";
    m.HardFlow = false;
    return m;
}

} // namespace kolok::test
