// The user profile text: any bytes are read or refused without reading past them; values read
// and written again read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/profile_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view app = "Kolok! Mailer";
    kolok::ProfileValues values;
    if (!kolok::parseProfile(text, app, values)) return 0;
    kolok::ProfileValues back;
    if (!kolok::parseProfile(kolok::formatProfile(app, values), app, back) || back != values)
        std::abort();
    return 0;
}
