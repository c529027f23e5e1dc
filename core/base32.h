// Base-32 and hexadecimal numbers in outbound names (T-box names, net/node and point names).
// Values are unsigned 16-bit and wrap at 65536.
#pragma once

#include <cstdint>

namespace kolok {

// Reads exactly count base-32 digits (either case); 0 ok, 1 at the first bad digit.
int val32base(const char* text, int count, std::uint16_t& value);
// Writes exactly count lower-case base-32 digits, lowest last; no terminator.
void to32base(std::uint16_t value, int count, char* text);
// "zznnnfff.pp" (a twelfth flavour letter is allowed and not read): 1 ok, 0 failure.
// No text at all gives 1 with zeros.
int split32base(const char* text, std::uint16_t& zone, std::uint16_t& net, std::uint16_t& node,
                std::uint16_t& point);
// Reads hex digits (either case) up to the terminator; 0 ok, 1 at the first bad digit.
int val16base(const char* text, std::uint16_t& value);
// "nnnnffff": net and node; 1 ok, 0 failure (also for no text).
int split16base(const char* text, std::uint16_t& net, std::uint16_t& node);

} // namespace kolok
