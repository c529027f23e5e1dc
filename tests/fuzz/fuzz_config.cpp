// Arbitrary bytes as a configuration file: the tokenizer and every section parser. Whatever
// the input, the read ends; a failed read has said why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config_reader.h"
#include "config/reader.h"
#include "core/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = size ? std::string(reinterpret_cast<const char*>(data), size) : "";

    // The token layer alone: every token is returned, the input always ends.
    {
        kolok::CfgReader r(nullptr, [](const std::string&) {});
        r.setSandbox(true);
        r.openText("fuzz.ctl", text);
        std::size_t guard = 0;
        while (!r.end()) {
            r.next();
            if (++guard > size + 2) std::abort(); // each call consumes input
        }
    }

    // The whole reader.
    kolok::Settings settings;
    std::size_t messages = 0;
    kolok::ConfigHooks hooks;
    hooks.sandbox = true; // no directories made, no includes opened
    hooks.sink = [&](const std::string&) { ++messages; };
    hooks.regexError = [](const std::string& e) -> std::optional<std::string> {
        std::string error;
        if (kolok::regcomp(e.c_str(), error)) return std::nullopt;
        return error;
    };
    const int rc = kolok::readConfigurationText("fuzz.ctl", text, settings, hooks);
    if (rc != 0 && rc != 1) std::abort();
    if (rc == 1 && messages == 0) std::abort(); // a failure always says why
    return 0;
}
