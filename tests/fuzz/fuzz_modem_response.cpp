// Modem responses: any bytes collected as responses and judged as connect results.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line/modem_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> corrections = {"/MNP",  "/REL",   "/COMP", "/V42",
                                                  "/LAPM", "/LAP-M", "FAST",  ""};
    const std::vector<kolok::Pair> special = {kolok::Pair("CONNECT FAX", kolok::ScheduleCall{}),
                                              kolok::Pair("", kolok::ScheduleCall{})};
    kolok::ResponseCollector r;
    for (size_t i = 0; i < size; ++i) {
        if (!r.add(data[i])) {
            std::string t = kolok::trimResponse(r.text());
            if (r.text().size() > kolok::ResponseCollector::kLimit + 4) __builtin_trap();
            kolok::isAcceptedReply(t);
            kolok::specialConnectIndex(t, special);
            for (int mode = 0; mode < 3; ++mode) {
                kolok::ConnectVerdict v = kolok::judgeResponse(t, mode, corrections);
                if (v.result == kolok::ConnectResult::Connected && v.speed == 0) __builtin_trap();
            }
            r = kolok::ResponseCollector();
        }
    }
    return 0;
}
