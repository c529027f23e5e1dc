#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "core/address.h"
#include "platform/cp866.h"

using kolok::FIDOAddress;

struct AddressCase {
    const char* text;
    bool withDefault;
    int ok;
    const char* expected; // text form when ok
    const char* domain;
};

TEST(FIDOAddress, ParsesWithAndWithoutDefault) {
    const FIDOAddress def(2, 5020, 16);
    const AddressCase cases[] = {
        {"2:5020/1.7@fidonet", true, 1, "2:5020/1.7", "fidonet"},
        {"2:5020/1", true, 1, "2:5020/1", ""},
        {".3", true, 1, "2:5020/16.3", ""},
        {"5", true, 1, "2:5020/5", ""},
        {"2:5020", true, 1, "2:5020/16", ""},
        {"1/2", true, 1, "2:1/2", ""},
        {"1/2", false, 1, "0:1/2", ""},
        {"4095:1/1", false, 1, "4095:1/1", ""},
        {"4096:1/1", false, 0, "", ""},
        {"2:50x0/1", true, 0, "", ""},
        {"2:5020/0", true, 1, "2:5020/0", ""},
    };
    for (const auto& c : cases) {
        FIDOAddress a(c.text, c.withDefault ? &def : nullptr);
        EXPECT_EQ(a.valid, c.ok == 1) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.text(), c.expected) << c.text;
            EXPECT_EQ(a.domain, c.domain) << c.text;
        }
    }
}

TEST(FIDOAddress, OrderEqualityAndHashIgnoreDomain) {
    FIDOAddress a(2, 5020, 16, 0, "fidonet"), b(2, 5020, 16), c(2, 5020, 16, 1);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hashValue(), b.hashValue());
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(c < b);
    EXPECT_TRUE(FIDOAddress(1, 9999, 9999) < FIDOAddress(2, 0, 0));
}

TEST(FIDOAddress, FlavourNamesAndPrintForm) {
    const struct {
        int flavour;
        const char* name;
    } cases[] = {{kolok::Hold, "никогда"},
                 {kolok::Normal, "обычно"},
                 {kolok::Crash, "сpочно"},
                 {0, "*неизвестно*"},
                 {4, "*неизвестно*"}};
    for (const auto& c : cases)
        EXPECT_EQ(kolok::utf8FromCp866(kolok::FLAVOURNAME(c.flavour)), c.name) << c.flavour;

    std::ostringstream out;
    out << FIDOAddress(2, 5020, 16) << FIDOAddress("2:50x0/1", nullptr);
    EXPECT_EQ(out.str(), "{{Address:Valid}{2:5020/16}}\n{{Address:NotValid}{0:0/0}}\n");

    std::unordered_set<FIDOAddress> set{FIDOAddress(2, 5020, 16, 0, "fidonet")};
    EXPECT_EQ(set.count(FIDOAddress(2, 5020, 16)), 1u); // the domain is not part of the key
    EXPECT_EQ(set.count(FIDOAddress(2, 5020, 16, 1)), 0u);
}
