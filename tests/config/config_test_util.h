// Small helpers of the configuration tests: read a text or a file with the messages caught.
#pragma once

#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/reader.h"
#include "platform/cp866.h"

namespace kolok::test {

// Messages of a reader, in UTF-8.
struct Messages {
    std::vector<std::string> lines;
    CfgReader::Sink sink() {
        return [this](const std::string& l) { lines.push_back(utf8FromCp866(l)); };
    }
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
};

// The two fixed sections and an address (7 lines).
inline const std::string kUsableHead = "Define Miscellaneous\nEnd\nDefine Modem\n Port 1\nEnd\n"
                                       "Define EMSI Address 2:5020/9999 End\n\n";

struct ReadResult {
    int rc = -1;
    Settings settings;
    Messages messages;
};

inline ReadResult readText(const std::string& text, Settings start = Settings()) {
    ReadResult r;
    r.settings = std::move(start);
    ConfigHooks hooks;
    hooks.sink = r.messages.sink();
    r.rc = readConfigurationText("test.ctl", text, r.settings, hooks);
    return r;
}

} // namespace kolok::test
