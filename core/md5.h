// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104): the digests of the binkp CRAM password exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kolok {

using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
  public:
    Md5();
    void update(const void* data, std::size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The digest of everything given; the object is spent afterwards.
    Md5Digest finish();

  private:
    void block(const std::uint8_t* p);

    std::uint32_t state_[4];
    std::uint64_t length_ = 0; // bytes given
    std::uint8_t buffer_[64] = {};
};

Md5Digest md5(std::string_view data);
Md5Digest hmacMd5(std::string_view key, std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hexOf(const std::uint8_t* data, std::size_t length);
inline std::string hexOf(const Md5Digest& d) {
    return hexOf(d.data(), d.size());
}
// The bytes of a hexadecimal text (either case); false on an odd length or another character.
bool bytesOfHex(std::string_view hex, std::string& out);

} // namespace kolok
