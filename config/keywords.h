// The keyword tables of the configuration sections: one row per keyword with its reader, its
// default and its printed form. The section parsers look keywords up here, Settings takes its
// defaults from the rows and the print form walks them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace kolok {

class CfgReader;
class SectionParser;

// What a row's reader works with while a section is read.
struct KeywordContext {
    CfgReader& r;
    SectionParser& p;
    std::string typed; // the keyword as written in the file
};

// Row flags.
inline constexpr unsigned kKeywordSecret = 1;         // printed only as <set> or <NULL>
inline constexpr unsigned kKeywordSectionDefault = 2; // a section without it gives sectionDef
inline constexpr unsigned kKeywordNameAsTyped = 4;    // messages name the keyword as written

template <class T> struct Keyword {
    const char* word; // matched as a whole word, in any case
    int (*read)(KeywordContext&, T&, const Keyword&);
    std::string (*print)(const T&, const Keyword&);
    void (*reset)(T&, const Keyword&, long long value);
    const char* name = nullptr; // the value's name in messages; the keyword when null
    long long def = 0, def2 = 0;
    const char* defText = nullptr;
    long long sectionDef = 0;
    unsigned flags = 0;
    std::uint32_t scale = 1;            // numbers: the factor applied to the value read
    const char* const* words = nullptr; // word values: the accepted words ...
    const int* values = nullptr;        // ... and what each stands for
    int count = 0;
    const char* expected = nullptr; // word values: the list in messages; times: the bad format

    const char* valueName(const KeywordContext& c) const {
        if (flags & kKeywordNameAsTyped) return c.typed.c_str();
        return name ? name : word;
    }
    // The value as printed; a secret only says whether it is set.
    std::string printed(const T& t) const { return print(t, *this); }
    void setDefault(T& t) const { reset(t, *this, def); }
};

template <class T> struct KeywordTable {
    const char* section; // as after "Define"
    std::span<const Keyword<T>> rows;
    const char* unknown = nullptr; // "expected" text for an unknown keyword; null: unexpected

    // The row of a keyword (same rules as the parser: whole word, any case), or null.
    const Keyword<T>* find(std::string_view word) const;
    void setDefaults(T& t) const {
        for (const Keyword<T>& k : rows)
            k.setDefault(t);
    }
};

// The sections of global values, in print order: Miscellaneous, Modem, Protocol, EMSI, Video,
// Translate, XLAT, Process, FREQ, EchoSplit, External.
std::span<const KeywordTable<Settings>> globalKeywordTables();
const KeywordTable<Settings>& globalKeywordTable(std::string_view section); // must exist
const KeywordTable<SystemSection>& systemKeywordTable();
const KeywordTable<HiddenEntry>& hiddenKeywordTable();

// Every keyword of every global section, in table order, with its printed value.
using SettingVisitor =
    std::function<void(const char* section, const char* keyword, const std::string& value)>;
void forEachSetting(const Settings& s, const SettingVisitor& visit);
// Every keyword of a per-system section (the password hidden), then those of its Hidden
// entries (section "Hidden").
void forEachSetting(const SystemSection& s, const SettingVisitor& visit);

// Sets every keyword of the global sections to its row's default (Settings() does).
void applyKeywordDefaults(Settings& s);

} // namespace kolok
