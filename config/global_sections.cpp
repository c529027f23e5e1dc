// The sections of single global values: Miscellaneous, Modem, Protocol, EMSI and Video, read
// through their keyword tables (config/keyword_tables.cpp).
#include <algorithm>

#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

bool SectionParser::is(const char* word) const {
    const std::string& t = r_.token();
    return t.size() == std::string_view(word).size() && BEGIN(word, t);
}

int SectionParser::miscellaneous() {
    TRY(readKeywords(globalKeywordTable("Miscellaneous"), s_));
    ++miscSections;
    ++s_.fixedSections;
    return 0;
}

int SectionParser::modem() {
    collision = true;
    TRY(readKeywords(globalKeywordTable("Modem"), s_));
    if (collision) s_.flags1 |= flag1::Collision; // never cleared here
    ++modemSections;
    ++s_.fixedSections;
    if (hooks_.createLine) hooks_.createLine(s_);
    return 0;
}

int SectionParser::timeOutPair(std::vector<TimeOut>& list, const char* valueName) {
    std::uint32_t speed, value;
    TRY(r_.readNumber(speed, "Скоpость"_cp));
    TRY(r_.readNumber(value, valueName));
    TimeOut t(speed, value);
    list.insert(std::upper_bound(list.begin(), list.end(), t), t);
    return 0;
}

int SectionParser::protocol() {
    return readKeywords(globalKeywordTable("Protocol"), s_);
}

int SectionParser::emsi() {
    TRY(readKeywords(globalKeywordTable("EMSI"), s_));
    if (!s_.emsi.Address.empty()) {
        default_ = s_.emsi.Address.front();
        haveDefault_ = true;
    }
    return 0;
}

int SectionParser::video() {
    return readKeywords(globalKeywordTable("Video"), s_);
}

} // namespace kolok
