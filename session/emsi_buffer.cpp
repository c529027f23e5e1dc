#include "session/emsi_buffer.h"

#include <algorithm>

namespace kolok {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

Buffer::Buffer(std::uint32_t capacity, std::int32_t step)
    : step_(step > 0 ? static_cast<std::uint32_t>(step) : 10u) {
    data_.assign(capacity ? capacity : step_, 0);
}

void Buffer::putInto(std::uint8_t c) {
    if (length_ == data_.size()) data_.resize(data_.size() + step_, 0);
    data_[length_++] = c;
}

void Buffer::put(int c) {
    c &= 0xFF;
    if (c == 0) {
        putInto(0);
    } else if (c == '\n') {
        return;
    } else if (c == '\r') {
        putInto('|');
    } else if (c < 0x20 || c > 0x7F) {
        putInto('\\');
        putInto('x');
        putInto(static_cast<std::uint8_t>(kHex[c >> 4]));
        putInto(static_cast<std::uint8_t>(kHex[c & 15]));
    } else {
        putInto(static_cast<std::uint8_t>(c));
    }
}

void Buffer::putString(std::string_view text) {
    for (char ch : text)
        putInto(static_cast<std::uint8_t>(ch));
}

void Buffer::putEMSI(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<std::uint8_t>(ch);
        if (c < 0x20 || c > 0x7E || c == ']' || c == '}' || c == '\\') {
            putInto('\\');
            putInto(static_cast<std::uint8_t>(kHex[c >> 4]));
            putInto(static_cast<std::uint8_t>(kHex[c & 15]));
        } else {
            putInto(c);
        }
    }
}

void Buffer::stripLider() {
    std::uint32_t n = 0;
    while (n < length_ && data_[n] == '|')
        ++n;
    if (n) leftShift(n);
}

void Buffer::stripTrailer() {
    if (length_ < 2) return;
    std::uint32_t last = length_ - 1, start = last;
    while (start > 0 && data_[start - 1] == '|')
        --start;
    if (start == last) return;
    data_[start] = data_[last];
    std::fill(data_.begin() + start + 1, data_.begin() + length_, 0);
    length_ = start + 1;
}

void Buffer::reset() {
    std::fill(data_.begin(), data_.end(), 0);
    length_ = 0;
}

void Buffer::leftShift(std::uint32_t n) {
    if (n > length_) return;
    std::copy(data_.begin() + n, data_.begin() + length_, data_.begin());
    length_ -= n;
    std::fill(data_.begin() + length_, data_.end(), 0);
}

int Buffer::operator[](std::uint32_t i) const {
    return i < length_ ? data_[i] : -1;
}

void Buffer::shorten() {
    if (length_) data_[--length_] = 0;
}

void Buffer::overwrite(std::uint32_t pos, std::string_view text) {
    for (std::size_t i = 0; i < text.size() && pos + i < length_; ++i)
        data_[pos + i] = static_cast<std::uint8_t>(text[i]);
}

} // namespace kolok
