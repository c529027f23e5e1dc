// Phone number translation: the own city's prefix removed, configured area prefixes replaced,
// the international access prefix put before numbers of other countries.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/object.h"

namespace kolok {

// Numbers that start with Pref have it replaced by As (`Area` lines).
class TransItem : public Object {
  public:
    TransItem(std::optional<std::string> pref, std::optional<std::string> as)
        : Pref(std::move(pref)), As(std::move(as)) {}

    std::optional<std::string> Pref;
    std::optional<std::string> As;

    bool isEqual(const TransItem& other) const;
    std::int32_t hashValue() const;

    int isA() const override { return 262; }
    const char* nameOf() const override { return "TransItem"; }
    void printOn(std::ostream& out) const override;
};

class TranslationTable : public Object {
  public:
    std::optional<std::string> Country; // `Country`: the own country's prefix
    std::optional<std::string> Call;    // `International`: dialled before other countries
    std::optional<std::string> Local;   // `Local`: the own city's prefix
    std::vector<TransItem> items;       // in the order of the configuration lines

    void addArea(std::string pref, std::string as) {
        items.emplace_back(std::move(pref), std::move(as));
    }
    std::string translate(std::string_view number) const;
    // replacement + number without its first length(prefix) characters.
    static std::string construct(std::string_view number, std::string_view prefix,
                                 std::string_view replacement);
    void freePvt();

    int isA() const override { return 261; }
    const char* nameOf() const override { return "TranslationTable"; }
    void printOn(std::ostream& out) const override;
};

} // namespace kolok
