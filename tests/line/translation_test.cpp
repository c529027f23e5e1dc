#include "line/translation.h"

#include <gtest/gtest.h>

#include <sstream>

using kolok::TransItem;
using kolok::TranslationTable;

TEST(Translation, RulesInOrder) {
    struct Case {
        const char* name;
        const char* local;
        const char* country;
        const char* call;
        std::vector<std::pair<const char*, const char*>> areas;
        const char* number;
        const char* expected;
    };
    const Case cases[] = {
        {"own city prefix removed", "7-095-", nullptr, nullptr, {}, "7-095-1234567", "1234567"},
        {"own city prefix ignores case", "7-095-W", nullptr, nullptr, {}, "7-095-w12", "12"},
        {"area before international",
         nullptr,
         "7-",
         "8W10",
         {{"7-", "8W"}},
         "7-812-1234567",
         "8W812-1234567"},
        {"first matching area wins",
         nullptr,
         nullptr,
         nullptr,
         {{"7-8", "A"}, {"7-", "B"}},
         "7-812-1",
         "A12-1"},
        {"other country", nullptr, "7-", "8W10", {}, "49-30-1234567", "8W1049-30-1234567"},
        {"own country, no area", nullptr, "7-", "8W10", {}, "7-812-1234567", "7-812-1234567"},
        {"country without call", nullptr, "7-", nullptr, {}, "49-30-1", "49-30-1"},
        {"nothing configured", nullptr, nullptr, nullptr, {}, "49-30-1234567", "49-30-1234567"},
        {"local wins over an area",
         "7-095-",
         nullptr,
         nullptr,
         {{"7-", "8W"}},
         "7-095-1234567",
         "1234567"},
        {"prefix is the whole number", "7-095-", nullptr, nullptr, {}, "7-095-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranslationTable t;
        if (c.local) t.Local = c.local;
        if (c.country) t.Country = c.country;
        if (c.call) t.Call = c.call;
        for (auto [p, a] : c.areas)
            t.addArea(p, a);
        EXPECT_EQ(t.translate(c.number), c.expected);
    }
}

TEST(Translation, ItemsAndDump) {
    TransItem a("7-", "8W"), b("7-", "8W"), c(std::nullopt, "8W");
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_FALSE(c.isEqual(c));
    EXPECT_EQ(c.hashValue(), 0);
    EXPECT_EQ(a.hashValue(), b.hashValue());

    TranslationTable t;
    t.Country = "7-";
    t.Local = "7-095-\r";
    t.addArea("7-", "8W");
    std::ostringstream out;
    t.printOn(out);
    EXPECT_EQ(out.str(), "{{Country:7-}{Call:<NULL>}{Local:7-095-\\x0D}\n"
                         "{{Pref:7-}{As:8W}}\n"
                         "}\n");
    t.freePvt();
    EXPECT_FALSE(t.Country || t.Call || t.Local);
    EXPECT_EQ(t.translate("49-1"), "49-1");
}
