// Buffer: a growable byte string with the storage rules of EMSI texts and modem responses.
// The contents are never terminated implicitly; bytes past the length are kept zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolok {

class Buffer {
  public:
    // capacity 0 means one step; step 0 (or less) means 10.
    explicit Buffer(std::uint32_t capacity = 0, std::int32_t step = 0);

    void putInto(std::uint8_t c);          // stores c as it is, growing by one step
    void put(int c);                       // response rule: NUL kept, LF dropped, CR as '|', \xHH
    void putString(std::string_view text); // putInto each byte
    void putEMSI(std::string_view text);   // EMSI escaping: \HH for controls, 8-bit, ] } and \ .
    void stripLider();                     // drops the leading '|' run
    void stripTrailer();                   // drops the '|' run before the last byte
    void reset();                          // empty, all zero
    void leftShift(std::uint32_t n);       // drops the first n bytes (nothing when n > length)
    int operator[](std::uint32_t i) const; // 0..255, or -1 past the end
    void shorten();                        // drops the last byte
    // Replaces bytes from pos with text (within the length).
    void overwrite(std::uint32_t pos, std::string_view text);

    std::uint32_t length() const { return length_; }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(data_.size()); }
    const std::uint8_t* data() const { return data_.data(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), length_}; }
    std::string str() const { return std::string(view()); }

  private:
    std::vector<std::uint8_t> data_; // capacity bytes; those past length_ are zero
    std::uint32_t length_ = 0;
    std::uint32_t step_;
};

} // namespace kolok
