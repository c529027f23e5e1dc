#include <gtest/gtest.h>

#include <sstream>

#include "nodelist/cache_item.h"

using namespace kolok;

namespace {

struct LineCase {
    const char* line;
    int callable;
    const char* name;
    const char* sysop;
    const char* phone;
    int baud;
    const char* flags;
    const char* timeFlags;
};

const LineCase kLines[] = {
    {"Pvt,12,Some_BBS,Moscow,Some_Sysop,-Unpublished-,9600,XA,U,TAB", 0, "Some BBS", "Some Sysop",
     "-Unpublished-", 9600, "XA,UTAB", "TAB"},
    {",5,Sys,City,Op,7-095-1234567,14400,CM,XA,V32B", 1, "Sys", "Op", "7-095-1234567", 14400,
     "CM,XA,V32B", "CM"},
    // Keyword without regard to case; a "U..." flag starts the user flags and gives its
    // remainder as a time flag; later user flags get "U" in front.
    {"hold,1,A,B,C,7-1,300,UTWX,ENC,wab", 0, "A", "C", "7-1", 300, "UTWX,UENC,Uwab", "TWX,wab"},
    {"DOWN,2,A,B,C,7-1,2400", 0, "A", "C", "7-1", 2400, "", ""},
    {"Hub,3,My_Hub_,B,C_D,7-2,33600,CM,IBN", 1, "My Hub ", "C D", "7-2", 33600, "CM,IBN", "CM"},
    // Baud keeps its low 16 bits; trailing blanks and CR are not part of the last flag.
    {"Host,5020,Net,B,C,7-3,65537,XA \r", 1, "Net", "C", "7-3", 1, "XA", ""},
    // Fewer fields than the flags start at; an empty flag field is skipped.
    {",7,Short", 1, "Short", "", "", 0, "", ""},
    {",8,A,B,C,7-4,9600,,V34", 1, "A", "C", "7-4", 9600, "V34", ""},
};

} // namespace

TEST(CacheItem, FieldsOfNodelistLines) {
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        CacheItem item(2, 5020, 12, 0, c.line);
        ASSERT_TRUE(item.listed());
        EXPECT_EQ(item.callable, c.callable);
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(item.sysop, c.sysop);
        EXPECT_EQ(item.phone, c.phone);
        EXPECT_EQ(item.baud, c.baud);
        EXPECT_EQ(item.flags, c.flags);
        EXPECT_EQ(item.timeFlags, c.timeFlags);
    }
}

TEST(CacheItem, NdlFieldsAndNegativeEntry) {
    CacheItem item(2, 5020, 12, 0, ",5,Sys,City,Op,7-095-1234567,14400,CM");
    EXPECT_EQ(*item.line, ",5,Sys,City,Op,7-095-1234567,14400,CM,");
    EXPECT_EQ(item.getNdlField(1), "");
    EXPECT_EQ(item.getNdlField(4), "City");
    EXPECT_EQ(item.getNdlField(8), "CM");
    EXPECT_EQ(item.getNdlField(9), std::nullopt);
    EXPECT_EQ(item.getNdlField(0), std::nullopt);

    CacheItem none(2, 5020, 13, 0);
    EXPECT_FALSE(none.listed());
    EXPECT_TRUE(none.isCallable());
    EXPECT_EQ(none.getNdlField(1), std::nullopt);
}

TEST(CacheItem, PrintForm) {
    CacheItem item(2, 5020, 12, 1, "Pvt,1,A_B,C,D,-Unpublished-,9600,XA");
    item.lastUsed = 77;
    std::ostringstream s;
    item.printOn(s);
    EXPECT_EQ(s.str(), "{{Last:77}{Addr:2:5020/12.1}{Ndl:Pvt,1,A_B,C,D,-Unpublished-,9600,XA,"
                       "{Phone:-Unpublished-}{Time:}{Name:A B}{Sysop:D}{Flags:XA}{Callable:No}"
                       "{Baud:9600}}");
}
