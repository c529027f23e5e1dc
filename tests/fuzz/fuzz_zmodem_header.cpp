// The Zmodem header reader on arbitrary line input: hex, binary CRC-16 and CRC-32 headers,
// cancels and garbage. The input ends as a lost carrier, so every read ends at once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/transfer/test_ports.h"
#include "transfer/zmodem_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok;
    test::ScriptPort port(std::vector<std::uint8_t>(data, data + size));
    test::RecordingLog log;
    ZmodemOptions opt;
    opt.ZDebug = size > 0 && (data[0] & 1);
    MTask task(false);
    ZFraming z(port, log, opt, task);
    std::uint8_t header[4];
    for (int i = 0; i < 64 && port.carrier(); ++i) {
        int c = z.Z_GetHeader(header);
        if (c == RCDO) break;
        // Whatever came back is a frame type or one of the negative results.
        if (!((c >= 0 && c <= 255) || c == ZERROR || c == ZTIMEOUT || c == ZCAN)) __builtin_trap();
    }
    return 0;
}
