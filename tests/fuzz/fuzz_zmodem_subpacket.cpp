// The Zmodem data subpacket reader on arbitrary line input, in the CRC-16 and CRC-32 forms,
// with the stored length never past the named limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/transfer/test_ports.h"
#include "transfer/zmodem_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok;
    if (size < 1) return 0;
    test::ScriptPort port(std::vector<std::uint8_t>(data + 1, data + size));
    test::RecordingLog log;
    ZmodemOptions opt;
    MTask task(false);
    ZFraming z(port, log, opt, task);
    z.rxFrameKind = (data[0] & 1) ? ZBIN32 : ZBIN;
    // A short limit as well as the full one, so that both ends of the overrun check are hit.
    const int limit = (data[0] & 2) ? 64 : static_cast<int>(kMaxBlock);
    for (int i = 0; i < 64 && port.carrier(); ++i) {
        int c = z.RZ_ReadData(z.buffer.data(), limit);
        if (z.rxCount < 0 || z.rxCount > limit + 1) __builtin_trap();
        if (c == RCDO) break;
    }
    return 0;
}
