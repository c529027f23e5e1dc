// The password file: entries of an address, an optional flavour word and a session password.
// An entry replaces the password of a configured system or adds a record for another.
#pragma once

#include <string>
#include <vector>

#include "config/reader.h"
#include "config/system_section.h"
#include "core/address.h"

namespace kolok {

class CfgFileList;

struct PasswordEntry {
    FIDOAddress address;
    int flavour = 0; // 0 when no flavour word was given
    std::string password;
};

// Reads the file (registered with the watch whether or not it exists). Messages go to the sink
// (the log at run time). A missing file gives no entries and no message.
std::vector<PasswordEntry> readPasswordFile(const std::string& path,
                                            const FIDOAddress* defaultAddress, CfgFileList* watch,
                                            CfgReader::Sink sink);

// Applies the entries: the password of a configured system is replaced (nothing else of it
// changes); an unknown address gets a new record with the address, password and flavour.
void applyPasswords(std::vector<SystemSection>& systems, const std::vector<PasswordEntry>& entries);

} // namespace kolok
