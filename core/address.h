// FTN addresses (zone:net/node.point@domain) and mail flavours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/object.h"

namespace kolok {

class FIDOAddress : public Object {
  public:
    FIDOAddress() = default; // all zero, not valid
    FIDOAddress(std::uint16_t zone, std::uint16_t net, std::uint16_t node, std::uint16_t point = 0,
                std::string_view domain = {});
    // Parses with checkAddress against the default address (may be null).
    FIDOAddress(std::string_view text, const FIDOAddress* defaultAddress);

    std::uint16_t zone = 0, net = 0, node = 0, point = 0;
    std::string domain; // empty: none; never part of the text form
    bool valid = false;
    bool busyHeld = false; // this program holds the address's busy flag

    // "zone:net/node" plus ".point" when point is not 0.
    std::string text() const;

    std::uint32_t hashValue() const; // without the domain: equal addresses hash alike
    bool isEqual(const FIDOAddress& o) const {
        return zone == o.zone && net == o.net && node == o.node && point == o.point;
    }
    bool operator==(const FIDOAddress& o) const { return isEqual(o); }
    bool operator<(const FIDOAddress& o) const;

    int isA() const override { return 256; }
    const char* nameOf() const override { return "FIDOAddress"; }
    void printOn(std::ostream& out) const override;
};

// Returns 1 when text is a usable address and fills the numbers; domain points into text
// (empty when there is none). Omitted parts come from def when it is given.
int checkAddress(std::string_view text, std::uint16_t& zone, std::uint16_t& net,
                 std::uint16_t& node, std::uint16_t& point, std::string_view& domain,
                 const FIDOAddress* def);

enum FLAVOUR : int { Hold = 1, Normal = 2, Crash = 3 };

// "никогда", "обычно", "сpочно", "*неизвестно*" (CP866).
const char* FLAVOURNAME(int flavour);

struct FIDOAddressHash {
    std::size_t operator()(const FIDOAddress& a) const { return a.hashValue(); }
};

} // namespace kolok

template <> struct std::hash<kolok::FIDOAddress> : kolok::FIDOAddressHash {};
