// The values of one per-system section (or of a password file entry), as read. The call
// policy builds its node configurations from these records and the nodelist.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/action.h"
#include "config/work_time.h"
#include "core/address.h"

namespace kolok {

// An additional phone entry of a system.
struct HiddenEntry {
    std::string Phone;
    std::optional<std::string> Dial; // the system's dial string when not given
    std::uint32_t Carrier = 0;       // the system's carrier wait when not given
    std::optional<WorkTime> Time;    // a copy of the system's window when not given
};

struct SystemSection {
    FIDOAddress address;
    int Mode = Normal; // flavour; 0 for a password file entry without a flavour word
    std::optional<std::string> Password, Flags, Phone, Dial;
    std::uint32_t Carrier = 0; // seconds; the Modem section's value when not given
    std::uint32_t MaxInComing = 0, MaxOutGoing = 0, MaxTry = 0;
    std::optional<std::string> HoldBox, CrashBox, NormalBox,
        InBound;                      // Hold, Crash, Normal, InBound
    std::vector<FIDOAddress> Address; // own addresses presented to this system
    std::optional<SchedRecord> BeforeCall, AfterCall, Do;
    std::optional<WorkTime> Time;
    std::vector<HiddenEntry> Hidden;
    bool Binkp = false;            // called with binkp
    bool fromPasswordFile = false; // made by a password file entry, not by a section

    // Everything but the password, which is only marked as present.
    void printOn(std::ostream& out) const;
};

} // namespace kolok
