// One looked-up address of the nodelist: the nodelist line and the fields taken from it.
// An item without a line is a negative entry (the address is not listed).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/object.h"

namespace kolok {

class CacheItem : public Object {
  public:
    // An empty slot: address 0:0/0.0, no line, callable.
    CacheItem() = default;
    // A negative entry for an address.
    CacheItem(std::int16_t zone, std::int16_t net, std::int16_t node, std::int16_t point);
    // An item made from the address's nodelist line (without its line end).
    CacheItem(std::int16_t zone, std::int16_t net, std::int16_t node, std::int16_t point,
              std::string_view nodelistLine);

    std::uint32_t lastUsed = 0; // seconds (time of creation or of the last cache hit)
    std::int16_t zone = 0, net = 0, node = 0, point = 0;
    std::optional<std::string> line; // the nodelist line with "," appended; none: not listed
    std::string phone;               // field 6
    std::string timeFlags;           // "CM" and working-hour flags (Txy, Wxy), comma-joined
    std::string name;                // field 3, "_" as blanks
    std::string sysop;               // field 5, "_" as blanks
    std::string flags;               // flags from field 8 on, comma-joined (user flags "U...")
    std::uint8_t callable = 1;       // 0 for Hold, Down and Pvt lines
    std::uint16_t baud = 0;          // field 7

    bool listed() const { return line.has_value(); }
    bool isCallable() const { return callable != 0; }
    bool sameAddress(std::int16_t z, std::int16_t n, std::int16_t f, std::int16_t p) const {
        return zone == z && net == n && node == f && point == p;
    }
    FIDOAddress address() const;

    // Field number pos (1 keyword, 2 node number, 3 system name, 4 location, 5 sysop,
    // 6 phone, 7 baud, 8.. flags) of the line; none when the line has fewer fields.
    std::optional<std::string> getNdlField(int pos) const;

    int isA() const override { return 270; }
    const char* nameOf() const override { return "CacheItem"; }
    // {{Last:..}{Addr:..}{Ndl:..{Phone:..}{Time:..}{Name:..}{Sysop:..}{Flags:..}{Callable:Yes}{Baud:..}}
    void printOn(std::ostream& out) const override;
};

// Field pos (1-based, counted by commas) of a line that ends with ","; none when missing.
std::optional<std::string_view> nodelistField(std::string_view line, int pos);

} // namespace kolok
