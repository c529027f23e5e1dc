#include "line/pair_lists.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kolok {
namespace {

SchedRecord exitWith(std::int16_t rc) {
    SchedRecord r;
    r.Action = SchedActionExit;
    r.RC = rc;
    return r;
}

TEST(PairLists, ConnectEntriesRunTheirOwnRecord) {
    std::vector<int> ran;
    RunRecord run = [&](const SchedRecord& r) {
        ran.push_back(r.RC);
        return r.RC == 7 ? 7 : 0;
    };
    std::vector<Pair> pairs;
    {
        const std::vector<ActionPair> entries = {{"CONNECT FAX", exitWith(7)},
                                                 {"CONNECT VOICE", exitWith(9)}};
        pairs = connectPairs(entries, run);
    } // the pairs keep copies of the records
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_TRUE(pairs[0].matchesText("CONNECT FAX"));
    EXPECT_FALSE(pairs[0].matchesText("CONNECT FAX/V17"));
    EXPECT_EQ(pairs[0].process().number, 7);
    EXPECT_EQ(pairs[1].process().number, 0);
    EXPECT_EQ(ran, (std::vector<int>{7, 9}));
    std::ostringstream print, record;
    pairs[1].printOn(print);
    exitWith(9).printOn(record);
    EXPECT_EQ(print.str(), "{{Pattern:CONNECT VOICE}{Current:CONNECT VOICE}{Do:doSched:" +
                               record.str() + "}}\n");
}

TEST(PairLists, HandShakeStartsWithTheTwoEscapes) {
    int escapes = 0, records = 0;
    const std::vector<ActionPair> entries = {{"BBS\r", exitWith(1)}, {"LOGIN", exitWith(2)}};
    std::vector<Pair> pairs = handShakePairs(
        entries, [&] { ++escapes; }, [&](const SchedRecord& r) { return records += r.RC, 0; });
    std::vector<Pair> matchers = handShakeMatchers({"BBS\r", "LOGIN"});
    ASSERT_EQ(pairs.size(), 3u);
    ASSERT_EQ(matchers.size(), 3u);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(pairs[i].pattern(), matchers[i].pattern());
    EXPECT_EQ(pairs[0].kind(), Pair::doDo);
    EXPECT_EQ(pairs[0].pattern(), "\x1b\x1b");
    EXPECT_EQ(pairs[2].kind(), Pair::doSched);
    // A caller typing: the matchers find the entry, the list with actions runs it.
    auto feed = [&](const std::string& typed) {
        int found = -1;
        for (char c : typed)
            if (int i = feedPairs(matchers, static_cast<unsigned char>(c)); i >= 0) found = i;
        return found;
    };
    EXPECT_EQ(feed("LOGLOGIN"), -1); // the L that broke the match does not start a new one
    for (Pair& m : matchers)
        m.reset();
    const int found = feed("xLOGxLOGIN");
    ASSERT_EQ(found, 2);
    static_cast<void>(pairs[static_cast<std::size_t>(found)].process());
    static_cast<void>(pairs[0].process());
    EXPECT_EQ(records, 2);
    EXPECT_EQ(escapes, 1);
}

TEST(PairLists, XlatWordsInConfigurationOrder) {
    const std::vector<WordPair> words = {
        {0, "\x1b[0m", "[norm]"}, {2, "login:", "sysop\r"}, {0, "NO CARRIER", "--"}};
    const std::vector<Pair> pairs = xlatPairs(words);
    ASSERT_EQ(pairs.size(), 3u);
    const Pair::doType kinds[] = {Pair::doOut, Pair::doModem, Pair::doOut};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs[i].kind(), kinds[i]);
        EXPECT_EQ(pairs[i].pattern(), words[i].from);
        EXPECT_EQ(pairs[i].text(), words[i].to);
    }
    std::string shown;
    EXPECT_EQ(pairs[1].process([&](std::string_view t) { shown += t; }).text, "sysop\r");
    EXPECT_EQ(shown, "login:");
}

} // namespace
} // namespace kolok
