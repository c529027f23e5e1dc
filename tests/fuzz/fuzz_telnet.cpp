// Telnet decoder: any bytes from the peer, fed in chunks the first byte chooses. The data
// never grows, the answers stay in proportion to the input, and what the encoder makes of the
// data decodes back to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 16 + 1;
    std::vector<std::uint8_t> in(data + 1, data + size);
    kolok::TelnetCodec c;
    std::string decoded;
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        std::size_t n = std::min(chunk, in.size() - at);
        std::size_t got = c.decode(in.data() + at, n);
        if (got > n) __builtin_trap();
        decoded.append(reinterpret_cast<const char*>(in.data() + at), got);
    }
    if (c.replies().size() > in.size()) __builtin_trap();
    std::string wire;
    kolok::TelnetCodec::encode(reinterpret_cast<const std::uint8_t*>(decoded.data()),
                               decoded.size(), wire);
    kolok::TelnetCodec back;
    std::vector<std::uint8_t> w(wire.begin(), wire.end());
    std::size_t got = back.decode(w.data(), w.size());
    if (std::string(w.begin(), w.begin() + static_cast<long>(got)) != decoded) __builtin_trap();
    if (!back.replies().empty()) __builtin_trap();
    return 0;
}
