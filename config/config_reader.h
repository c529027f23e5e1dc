// Reading the configuration file into the settings: the top-level section dispatch, every
// section, the checks at the end and the line locks of the files the configuration names.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/reader.h"
#include "config/settings.h"

namespace kolok {

class CfgFileList;
class LineLocks;

struct ConfigHooks {
    CfgFileList* watch = nullptr; // files read are registered here (may be null)
    LineLocks* locks = nullptr;   // log and schedule files are claimed here (may be null)
    // Called at the end of every Modem section with the values read so far: creates the line
    // object (replacing an earlier one) and opens its port.
    std::function<void(const Settings&)> createLine;
    // Compiles a regular expression of the Calls and Process sections: none when it compiles,
    // else the matcher's error text. Unset: every expression is taken.
    std::function<std::optional<std::string>(const std::string&)> regexError;
    // Where messages go; standard output when unset.
    CfgReader::Sink sink;
    // Fuzzing: create no directory and open no included file.
    bool sandbox = false;
};

// Reads the configuration file into settings. 0 when the configuration is complete and
// usable; 1 on any error (already reported).
int readConfiguration(const std::string& path, Settings& settings, const ConfigHooks& hooks);

// The same over a text (tests, fuzzing); name stands for the file in messages.
int readConfigurationText(const std::string& name, const std::string& text, Settings& settings,
                          const ConfigHooks& hooks);

} // namespace kolok
