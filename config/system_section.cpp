// The per-system section: "Define <address>" ... "End", with its Hidden blocks, read through
// their keyword tables (config/keyword_tables.cpp).
#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

int SectionParser::hidden(SystemSection& sys) {
    // Inherits what the system has so far.
    HiddenEntry h;
    h.Dial = sys.Dial;
    h.Carrier = sys.Carrier;
    h.Time = sys.Time;
    const KeywordTable<HiddenEntry>& table = hiddenKeywordTable();
    std::uint64_t seen = 0;
    TRY(readKeywords(table, h, &seen));
    if (!(seen & std::uint64_t{1} << (table.find("Phone") - table.rows.data()))) {
        r_.say(CP_FMT("Строка %d, не задан номер телефона\n", r_.line()));
        return 2;
    }
    sys.Hidden.push_back(std::move(h));
    return 0;
}

int SectionParser::system(const FIDOAddress& address) {
    if (miscSections != 1 || modemSections != 1) {
        r_.say(CP_FMT("Ошибка: Miscellenous и Modem ожидалось перед строкой %d\n", r_.line()));
        return 2;
    }
    SystemSection sys;
    sys.address = address;
    sys.Carrier = s_.modem.Carrier ? s_.modem.Carrier : 30; // the modem's wait
    TRY(readKeywords(systemKeywordTable(), sys));
    s_.systems.push_back(std::move(sys));
    return 0;
}

} // namespace kolok
