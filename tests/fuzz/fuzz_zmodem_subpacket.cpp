// The Zmodem data subpacket reader on arbitrary line input, in the CRC-16 and CRC-32 forms,
// with the stored length never past the named limit; and the bulk reading of held input
// giving exactly what reading byte by byte gives (result, data, bytes taken).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/transfer/test_ports.h"
#include "transfer/zmodem_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok;
    if (size < 1) return 0;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    test::ScriptPort port(input);
    test::HeldScriptPort held(input, 1 + (data[0] >> 2));
    test::RecordingLog log;
    ZmodemOptions opt;
    MTask task(false);
    ZFraming z(port, log, opt, task);
    ZFraming zh(held, log, opt, task);
    z.rxFrameKind = zh.rxFrameKind = (data[0] & 1) ? ZBIN32 : ZBIN;
    // A short limit as well as the full one, so that both ends of the overrun check are hit.
    const int limit = (data[0] & 2) ? 64 : static_cast<int>(kMaxBlock);
    for (int i = 0; i < 64 && port.carrier(); ++i) {
        int c = z.RZ_ReadData(z.buffer.data(), limit);
        if (z.rxCount < 0 || z.rxCount > limit + 1) __builtin_trap();
        int ch = zh.RZ_ReadData(zh.buffer.data(), limit);
        if (ch != c || zh.rxCount != z.rxCount ||
            held.remaining() != static_cast<std::size_t>(port.inputCount()) ||
            std::memcmp(zh.buffer.data(), z.buffer.data(), static_cast<std::size_t>(z.rxCount)) !=
                0)
            __builtin_trap();
        if (c == RCDO) break;
    }
    return 0;
}
