#include "ui/pair.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"

namespace kolok {
namespace {

using R = Pair::PairRez;

std::string printed(const Pair& p) {
    std::ostringstream out;
    p.printOn(out);
    return out.str();
}

TEST(Pair, CompareFedByteByByte) {
    struct Case {
        const char* pattern;
        std::string input;
        std::vector<R> expected;
    };
    const Case cases[] = {
        {"EMS", "EEM", {R::Partial, R::NoMatch, R::NoMatch}}, // the second E does not restart
        {"ABC", "ABD", {R::Partial, R::Partial, R::LastMissed}},
        {"ABC",
         "ABDABC",
         {R::Partial, R::Partial, R::LastMissed, R::Partial, R::Partial, R::Complete}},
        {"ABC",
         "ABCABC",
         {R::Partial, R::Partial, R::Complete, R::Partial, R::Partial, R::Complete}},
        {"ABC", "AXC", {R::Partial, R::NoMatch, R::NoMatch}},
        {"A", "BA", {R::LastMissed, R::Complete}}, // one character: every miss is on the last
        {"ab", "AB", {R::NoMatch, R::NoMatch}},    // case matters
        {"\x1B\x1B",
         "\x1B"
         "a\x1B\x1B",
         {R::Partial, R::LastMissed, R::Partial, R::Complete}},
        {"", "a", {R::NoMatch}},
    };
    for (const Case& c : cases) {
        Pair p(c.pattern, std::string("x"), Pair::doOut);
        std::vector<R> got;
        for (char ch : c.input)
            got.push_back(p.compare(static_cast<unsigned char>(ch)));
        EXPECT_EQ(got, c.expected) << c.pattern << " fed " << c.input;
    }
}

TEST(Pair, SeveralPairsFedTheSameBytes) {
    std::vector<Pair> pairs = {Pair("EMSI_REQA77E", 0u), Pair("EMSI_INQC816", 1u),
                               Pair("EMSI_DAT", 2u)};
    int found = -1;
    std::string stream = "**EMSI_REQ\rEMSI_INQC816";
    for (char c : stream)
        if (int i = feedPairs(pairs, static_cast<unsigned char>(c)); i >= 0) found = i;
    EXPECT_EQ(found, 1);
    for (const Pair& p : pairs)
        EXPECT_EQ(p.current(), 0u) << "every pair is reset after a match";
    // A partial match of one pair does not hold back another.
    found = -1;
    for (char c : std::string("EMSI_DAT"))
        if (int i = feedPairs(pairs, static_cast<unsigned char>(c)); i >= 0) found = i;
    EXPECT_EQ(found, 2);
    EXPECT_EQ(pairs[found].process().number, 2);
}

TEST(Pair, KeysAndWholeTexts) {
    int called = 0;
    const Pair sched("CONNECT FAX", ScheduleCall{[&] { return ++called, 7; }, nullptr});
    struct Case {
        const char* text;
        bool matches;
    };
    for (const Case& c : {Case{"CONNECT FAX", true}, Case{"Connect Fax", false},
                          Case{"CONNECT FAX/V17", false}, Case{"CONNECT FA", false}})
        EXPECT_EQ(sched.matchesText(c.text), c.matches) << c.text;
    EXPECT_EQ(sched.process().number, 7);
    EXPECT_EQ(called, 1);
    // Only doSched matches whole texts, only the key kinds match keys.
    EXPECT_FALSE(Pair("CONNECT FAX", 3u).matchesText("CONNECT FAX"));
    const Pair key(0x2D00, [&] { ++called; });
    EXPECT_TRUE(key.matchesKey(0x2D00));
    EXPECT_FALSE(key.matchesKey(0x2D));
    EXPECT_TRUE(Pair(0x4900, std::string("ATH\r")).matchesKey(0x4900));
    EXPECT_FALSE(sched.matchesKey(0));
    EXPECT_EQ(Pair(0x2D00, std::string("x")).compare('x'), R::NoMatch);
}

TEST(Pair, ProcessByKind) {
    test::RecordingLog log;
    int calls = 0;
    std::string shown;
    auto terminal = [&](std::string_view t) { shown += t; };
    struct Case {
        const char* name;
        Pair pair;
        std::string text, shown;
        std::int64_t number;
        int calls;
    };
    const Case cases[] = {
        {"doOut", Pair("\x1B[2J", std::string("clear"), Pair::doOut), "", "clear", 0, 0},
        {"doModem", Pair("login:", std::string("sysop\r"), Pair::doModem), "sysop\r", "login:", 0,
         0},
        {"doKey", Pair(0x3B00, std::string("ATZ\r")), "ATZ\r", "", 0, 0},
        {"doDo", Pair("\x1B\x1B", [&] { ++calls; }), "", "", 0, 1},
        {"doKeyDo", Pair(0x2D00, [&] { ++calls; }), "", "", 0, 1},
        {"doSched", Pair("RING", ScheduleCall{[] { return 3; }, nullptr}), "", "", 3, 0},
        {"doSched result 0", Pair("RING", ScheduleCall{[] { return 0; }, nullptr}), "", "", 0, 0},
        {"doEMSI", Pair("EMSI_ACK", 4u), "", "", 4, 0},
    };
    for (const Case& c : cases) {
        calls = 0;
        shown.clear();
        const Pair::Result r = c.pair.process(terminal);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(Pair, ConstructionAndProcessFaultsAreLogged) {
    test::RecordingLog log;
    const Pair wrong("a", std::string("b"), Pair::doKey, &log);
    EXPECT_EQ(wrong.kind(), Pair::doOut);
    EXPECT_TRUE(log.hasLine("В Pair::Pair( char*, char*, Pair::doType ) неверный Pair::doType"_cp));
    EXPECT_EQ(Pair("a", std::string("b"), Pair::doModem, &log).kind(), Pair::doModem);
    EXPECT_EQ(log.lines().size(), 1u);

    const Pair none;
    EXPECT_EQ(none.kind(), Pair::doNone);
    const Pair empty("x", std::function<void()>(), &log);
    const Pair::Result r = empty.process();
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(r.number, 0);
    EXPECT_TRUE(log.hasLine("В Pair::process() action==NULL"_cp));
    EXPECT_EQ(Pair("x", ScheduleCall{}, &log).process().number, 0);
    EXPECT_EQ(log.count("action==NULL"), 2);
}

TEST(Pair, HashAndEquality) {
    EXPECT_EQ(Pair(0x2D00, std::string("a")).hashValue(), 0x2D00);
    EXPECT_EQ(Pair("abc", 1u).hashValue(), STRHASH("abc"));
    EXPECT_TRUE(Pair("abc", 1u).isEqual(Pair("abc", 2u)));
    EXPECT_FALSE(Pair("abc", 1u).isEqual(Pair("abc", std::string("x"), Pair::doOut)));
    EXPECT_FALSE(Pair("abc", 1u).isEqual(Pair("abd", 1u)));
    EXPECT_TRUE(Pair(5, std::string("a")).isEqual(Pair(5, std::string("b"))));
    EXPECT_FALSE(Pair(5, std::string("a")).isEqual(Pair(5, [] {})));
    EXPECT_EQ(Pair().isA(), 262);
    EXPECT_STREQ(Pair().nameOf(), "Pair");
}

TEST(Pair, PrintForms) {
    Pair partly("AB\rC", std::string("x\x01"), Pair::doModem);
    static_cast<void>(partly.compare('A'));
    static_cast<void>(partly.compare('B'));
    struct Case {
        const Pair& pair;
        std::string expected;
    };
    const Pair key(0x3B00, std::string("ATZ\r"));
    const Pair out("\x1B[", std::string("esc"), Pair::doOut);
    const Pair emsi("EMSI_NAK", 5u);
    const Pair schedNull("FAX", ScheduleCall{[] { return 0; }, nullptr});
    const Pair sched("FAX", ScheduleCall{[] { return 0; }, [](std::ostream& o) { o << "Exit 9"; }});
    const Pair none;
    const Case cases[] = {
        {partly, "{{Pattern:AB\\x0DC}{Current:\\x0DC}{Do:doModem:x\\x01}}\n"},
        {key, "{{Key:15104}{NoCurrent}{Do:doKey:ATZ\\x0D}}\n"},
        {out, "{{Pattern:\\x1B[}{Current:\\x1B[}{Do:doOut:esc}}\n"},
        {emsi, "{{Pattern:EMSI_NAK}{Current:EMSI_NAK}{Do:doEMSI:5}}\n"},
        {schedNull, "{{Pattern:FAX}{Current:FAX}{Do:doSched:<Null>}}\n"},
        {sched, "{{Pattern:FAX}{Current:FAX}{Do:doSched:Exit 9}}\n"},
        {none, "{{Pattern:}{Current:}{Do:<Unknown>0}}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.pair), c.expected);
    const std::string fn = printed(Pair(0x2D00, [] {}));
    EXPECT_EQ(fn.rfind("{{Key:11520}{NoCurrent}{Do:doKeyDo:0x", 0), 0u) << fn;
    EXPECT_EQ(printed(Pair("\x1B\x1B", [] {}))
                  .rfind("{{Pattern:\\x1B\\x1B}{Current:\\x1B\\x1B}{Do:doDo:0x", 0),
              0u);
}

} // namespace
} // namespace kolok
