// The row kinds of the keyword tables: readers, printed forms and defaults for each kind of
// value, bound to a settings field by a pointer to member (internal to the reader).
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/keywords.h"
#include "config/sections.h"

namespace kolok::keyword {

template <class M> struct MemberOf;
template <class C, class V> struct MemberOf<V C::*> {
    using Class = C;
    using Value = V;
};

// The sections that are members of Settings; their rows work on the whole Settings.
template <class C> struct InSettings : std::false_type {};
#define KOLOK_SETTINGS_SECTION(Type, member)                                                       \
    template <> struct InSettings<Type> : std::true_type {                                         \
        static constexpr auto ptr = &Settings::member;                                             \
    }
KOLOK_SETTINGS_SECTION(MiscSection, misc);
KOLOK_SETTINGS_SECTION(ModemSection, modem);
KOLOK_SETTINGS_SECTION(ProtocolSection, protocol);
KOLOK_SETTINGS_SECTION(EmsiSection, emsi);
KOLOK_SETTINGS_SECTION(VideoSection, video);
KOLOK_SETTINGS_SECTION(TranslateSection, translate);
KOLOK_SETTINGS_SECTION(XlatSection, xlat);
KOLOK_SETTINGS_SECTION(ProcessSection, process);
KOLOK_SETTINGS_SECTION(FreqSection, freq);
KOLOK_SETTINGS_SECTION(EchoSplitSection, echoSplit);
KOLOK_SETTINGS_SECTION(ExternalSection, external);
#undef KOLOK_SETTINGS_SECTION

template <auto M> using ClassOf = typename MemberOf<decltype(M)>::Class;
template <auto M>
using TargetOf = std::conditional_t<InSettings<ClassOf<M>>::value, Settings, ClassOf<M>>;

// The field a row stands for, in the object its table works on.
template <auto M, class T> decltype(auto) field(T& t) {
    if constexpr (std::is_same_v<ClassOf<M>, std::remove_const_t<T>>)
        return (t.*M);
    else
        return ((t.*InSettings<ClassOf<M>>::ptr).*M);
}

inline std::uint32_t times(std::uint32_t v, std::uint32_t factor) {
    const std::uint64_t p = static_cast<std::uint64_t>(v) * factor;
    return p > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(p);
}

// Stores a number read into a field of any width, saturating.
template <class V> void storeNumber(V& f, std::uint32_t v) {
    if constexpr (requires { f.reset(); })
        f = v;
    else if constexpr (std::numeric_limits<V>::max() < UINT32_MAX)
        f = v > std::numeric_limits<V>::max() ? std::numeric_limits<V>::max() : static_cast<V>(v);
    else
        f = v;
}

// Printed forms of the field types.
std::string shown(bool v);
std::string shown(long long v);
std::string shown(const std::string& v);
std::string shown(const std::optional<std::string>& v);
std::string shown(const std::optional<std::uint32_t>& v);
std::string shown(const std::optional<WorkTime>& v);
std::string shown(const std::vector<std::string>& v);
std::string shown(const std::vector<FIDOAddress>& v);
std::string shown(const std::vector<TimeOut>& v);
std::string shown(const std::optional<SchedRecord>& v);
template <class V>
requires std::is_integral_v<V> std::string shownNumber(V v) {
    if constexpr (std::is_same_v<V, bool>)
        return shown(v);
    else
        return shown(static_cast<long long>(v));
}

template <auto M, class T> std::string printMember(const T& t, const Keyword<T>& k) {
    const auto& f = field<M>(t);
    using V = std::remove_cvref_t<decltype(f)>;
    if (k.flags & kKeywordSecret) {
        if constexpr (requires { f.has_value(); })
            return f ? "<set>" : "<NULL>";
        else
            return "<set>";
    }
    if constexpr (std::is_integral_v<V>)
        return shownNumber(f);
    else
        return shown(f);
}

template <auto M, class T> void resetMember(T& t, const Keyword<T>& k, long long v) {
    auto& f = field<M>(t);
    using V = std::remove_cvref_t<decltype(f)>;
    if constexpr (std::is_integral_v<V>)
        f = static_cast<V>(v);
    else if constexpr (std::is_same_v<V, std::string>)
        f = k.defText ? k.defText : "";
    else
        f = V{};
}

// --- readers

template <auto M, class T> int readNumber(KeywordContext& c, T& t, const Keyword<T>& k) {
    std::uint32_t v;
    TRY(c.r.readNumber(v, k.valueName(c)));
    storeNumber(field<M>(t), times(v, k.scale));
    return 0;
}

template <auto M, class T> int readText(KeywordContext& c, T& t, const Keyword<T>& k) {
    std::string v;
    TRY(c.r.readString(v, k.valueName(c)));
    field<M>(t) = v;
    return 0;
}

template <auto M, bool Create, class T>
int readDirectory(KeywordContext& c, T& t, const Keyword<T>& k) {
    std::string v;
    TRY(c.r.readDirectory(v, k.valueName(c), Create));
    field<M>(t) = v;
    return 0;
}

template <auto M, class T> int readYesNo(KeywordContext& c, T& t, const Keyword<T>& k) {
    return c.r.readYesNo(field<M>(t), k.valueName(c));
}

template <auto M, class T> int readTime(KeywordContext& c, T& t, const Keyword<T>& k) {
    return c.r.readTime(field<M>(t), k.valueName(c), k.expected);
}

template <auto M, class T> int readTextList(KeywordContext& c, T& t, const Keyword<T>& k) {
    std::string v;
    TRY(c.r.readString(v, k.valueName(c)));
    field<M>(t).push_back(v);
    return 0;
}

template <auto M, class T> int readAddressList(KeywordContext& c, T& t, const Keyword<T>&) {
    return c.r.readAddress(field<M>(t), c.p.defaultAddress());
}

template <auto M, class T> int readTimeOuts(KeywordContext& c, T& t, const Keyword<T>& k) {
    return c.p.timeOutPair(field<M>(t), k.valueName(c));
}

// One of the row's words; an int field takes the word's value, a bool whether it is not 0, a
// text the word itself.
template <auto M, class T> int readChoice(KeywordContext& c, T& t, const Keyword<T>& k) {
    int i;
    TRY(c.r.readWord(i, std::vector<const char*>(k.words, k.words + k.count), k.expected,
                     k.valueName(c)));
    auto& f = field<M>(t);
    using V = std::remove_cvref_t<decltype(f)>;
    if constexpr (std::is_same_v<V, std::string>)
        f = k.words[i];
    else
        f = static_cast<V>(k.values[i]);
    return 0;
}

template <auto M, class T> std::string printChoice(const T& t, const Keyword<T>& k) {
    const auto& f = field<M>(t);
    for (int i = 0; i < k.count; ++i) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, std::string>) {
            if (f == k.words[i]) return k.words[i];
        } else if (static_cast<int>(f) == k.values[i]) {
            return k.words[i];
        }
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, std::string>)
        return f;
    else
        return shown(static_cast<long long>(f));
}

// A bit of one of the flag words of Settings.
template <auto M, std::uint8_t Bit> void setBit(Settings& s, bool on) {
    s.*M = on ? (s.*M | Bit) : (s.*M & ~Bit);
}
template <auto M, std::uint8_t Bit>
int readFlag(KeywordContext& c, Settings& s, const Keyword<Settings>& k) {
    bool v;
    TRY(c.r.readYesNo(v, k.valueName(c)));
    setBit<M, Bit>(s, v);
    return 0;
}
template <auto M, std::uint8_t Bit>
std::string printFlag(const Settings& s, const Keyword<Settings>&) {
    return shown((s.*M & Bit) != 0);
}
template <auto M, std::uint8_t Bit>
void resetFlag(Settings& s, const Keyword<Settings>&, long long v) {
    setBit<M, Bit>(s, v != 0);
}
// A flag bit set by one word of two (the first sets it).
template <auto M, std::uint8_t Bit>
int readFlagChoice(KeywordContext& c, Settings& s, const Keyword<Settings>& k) {
    int i;
    TRY(c.r.readWord(i, std::vector<const char*>(k.words, k.words + k.count), k.expected,
                     k.valueName(c)));
    setBit<M, Bit>(s, k.values[i] != 0);
    return 0;
}
template <auto M, std::uint8_t Bit>
std::string printFlagChoice(const Settings& s, const Keyword<Settings>& k) {
    const int v = (s.*M & Bit) ? 1 : 0;
    for (int i = 0; i < k.count; ++i)
        if (k.values[i] == v) return k.words[i];
    return shown(static_cast<long long>(v));
}

// --- row makers

template <class T> constexpr Keyword<T> sectionDefault(Keyword<T> k, long long v = 0) {
    k.flags |= kKeywordSectionDefault;
    k.sectionDef = v;
    return k;
}
template <class T> constexpr Keyword<T> asTyped(Keyword<T> k) {
    k.flags |= kKeywordNameAsTyped;
    return k;
}
template <class T> constexpr Keyword<T> secret(Keyword<T> k) {
    k.flags |= kKeywordSecret;
    return k;
}
template <class T> constexpr Keyword<T> named(Keyword<T> k, const char* name) {
    k.name = name;
    return k;
}

template <auto M, class T = TargetOf<M>>
constexpr Keyword<T> number(const char* word, long long def = 0, std::uint32_t scale = 1) {
    Keyword<T> k{word, &readNumber<M, T>, &printMember<M, T>, &resetMember<M, T>};
    k.def = def;
    k.scale = scale;
    return k;
}
template <auto M, class T = TargetOf<M>>
constexpr Keyword<T> text(const char* word, const char* def = nullptr) {
    Keyword<T> k{word, &readText<M, T>, &printMember<M, T>, &resetMember<M, T>};
    k.defText = def;
    return k;
}
template <auto M, bool Create, class T = TargetOf<M>>
constexpr Keyword<T> directory(const char* word, const char* def = nullptr) {
    Keyword<T> k{word, &readDirectory<M, Create, T>, &printMember<M, T>, &resetMember<M, T>};
    k.defText = def;
    return k;
}
template <auto M, class T = TargetOf<M>> constexpr Keyword<T> yesNo(const char* word, bool def) {
    Keyword<T> k{word, &readYesNo<M, T>, &printMember<M, T>, &resetMember<M, T>};
    k.def = def;
    return k;
}
template <auto M, class T = TargetOf<M>>
constexpr Keyword<T> window(const char* word, const char* badFormat) {
    Keyword<T> k{word, &readTime<M, T>, &printMember<M, T>, &resetMember<M, T>};
    k.expected = badFormat;
    return k;
}
template <auto M, class T = TargetOf<M>> constexpr Keyword<T> textList(const char* word) {
    return Keyword<T>{word, &readTextList<M, T>, &printMember<M, T>, &resetMember<M, T>};
}
template <auto M, class T = TargetOf<M>> constexpr Keyword<T> addressList(const char* word) {
    return Keyword<T>{word, &readAddressList<M, T>, &printMember<M, T>, &resetMember<M, T>};
}
template <auto M, class T = TargetOf<M>>
constexpr Keyword<T> timeOuts(const char* word, const char* valueName) {
    Keyword<T> k{word, &readTimeOuts<M, T>, &printMember<M, T>, &resetMember<M, T>};
    k.name = valueName;
    return k;
}
template <auto M, int N, class T = TargetOf<M>>
constexpr Keyword<T> choice(const char* word, const char* const (&words)[N], const int* values,
                            const char* expected, long long def = 0,
                            const char* defText = nullptr) {
    Keyword<T> k{word, &readChoice<M, T>, &printChoice<M, T>, &resetMember<M, T>};
    k.words = words;
    k.values = values;
    k.count = N;
    k.expected = expected;
    k.def = def;
    k.defText = defText;
    return k;
}
template <auto M, std::uint8_t Bit> constexpr Keyword<Settings> flag(const char* word, bool def) {
    Keyword<Settings> k{word, &readFlag<M, Bit>, &printFlag<M, Bit>, &resetFlag<M, Bit>};
    k.def = def;
    return k;
}
template <auto M, std::uint8_t Bit, int N>
constexpr Keyword<Settings> flagChoice(const char* word, const char* const (&words)[N],
                                       const int* values, const char* expected, bool def) {
    Keyword<Settings> k{word, &readFlagChoice<M, Bit>, &printFlagChoice<M, Bit>,
                        &resetFlag<M, Bit>};
    k.words = words;
    k.values = values;
    k.count = N;
    k.expected = expected;
    k.def = def;
    return k;
}

} // namespace kolok::keyword
