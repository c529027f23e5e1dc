// CRC-16 (polynomial 0x1021, MSB first) and CRC-32 (IEEE 802.3, reflected) of the Zmodem
// family, shared with the EMSI layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kolok {

extern const std::uint16_t crcTab[256];
extern const std::uint32_t crc_32_tab[256];

// Augmented CRC-16 step: feeding a text and then two zero bytes gives its CRC-16/XMODEM.
inline std::uint16_t updCrc(int ch, std::uint16_t crc) {
    return static_cast<std::uint16_t>(crcTab[crc >> 8] ^ (crc << 8) ^ (ch & 0xFF));
}

// CRC-32 step (start 0xFFFFFFFF, complement at the end).
inline std::uint32_t updC32(int ch, std::uint32_t crc) {
    return crc_32_tab[(crc ^ static_cast<std::uint32_t>(ch)) & 0xFF] ^ (crc >> 8);
}

// CRC-16/XMODEM step as the framing computes it (start 0, no final step).
inline std::uint16_t crc16Step(std::uint16_t crc, std::uint8_t b) {
    return static_cast<std::uint16_t>(crcTab[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
}

// CRC-32 over a block, same values as repeated updC32 (sliced for speed).
std::uint32_t crc32Block(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// CRC-16 over a block, same values as repeated crc16Step.
std::uint16_t crc16Block(std::uint16_t crc, const std::uint8_t* data, std::size_t length);

// Four upper-case hex digits of the augmented CRC-16 of a text ("abc" gives 9DD6).
std::string stringCRC(const std::string& text);

} // namespace kolok
