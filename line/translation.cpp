#include "line/translation.h"

#include "core/helpers.h"

namespace kolok {

namespace {

void item(std::ostream& out, const std::optional<std::string>& text) {
    if (text)
        STRITEM(out, std::string_view(*text));
    else
        STRITEM(out, static_cast<const char*>(nullptr));
}

} // namespace

bool TransItem::isEqual(const TransItem& other) const {
    if (!Pref || !As || !other.Pref || !other.As) return false;
    return *Pref == *other.Pref && *As == *other.As;
}

std::int32_t TransItem::hashValue() const {
    if (!Pref || !As) return 0;
    return STRHASH(*Pref) ^ STRHASH(*As);
}

void TransItem::printOn(std::ostream& out) const {
    out << "{{Pref:";
    item(out, Pref);
    out << "}{As:";
    item(out, As);
    out << "}}\n";
}

std::string TranslationTable::construct(std::string_view number, std::string_view prefix,
                                        std::string_view replacement) {
    std::string out(replacement);
    if (prefix.size() < number.size()) out += number.substr(prefix.size());
    return out;
}

std::string TranslationTable::translate(std::string_view number) const {
    if (Local && BEGIN(*Local, number)) return construct(number, *Local, "");
    for (const TransItem& i : items)
        if (i.Pref && BEGIN(*i.Pref, number)) return construct(number, *i.Pref, i.As.value_or(""));
    if (Country && Call && !BEGIN(*Country, number)) return *Call + std::string(number);
    return std::string(number);
}

void TranslationTable::freePvt() {
    Country.reset();
    Call.reset();
    Local.reset();
}

void TranslationTable::printOn(std::ostream& out) const {
    out << "{{Country:";
    item(out, Country);
    out << "}{Call:";
    item(out, Call);
    out << "}{Local:";
    item(out, Local);
    out << "}\n";
    for (const TransItem& i : items)
        i.printOn(out);
    out << "}\n";
}

} // namespace kolok
