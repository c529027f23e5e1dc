#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nodelist/nodelist_reader.h"

using namespace kolok::ndx;

namespace {

struct ParseCase {
    const char* line;
    LineKind kind;
    int number;
};

const ParseCase kParse[] = {
    {",5,Sys,City,Op,7-1,9600,CM", LineKind::Node, 5},
    {"Hold,7,Sys,City", LineKind::Node, 7},
    {"hub,100,Hub", LineKind::Node, 100},
    {"PVT,12,", LineKind::Node, 12},
    {"Down,3,x", LineKind::Node, 3},
    {"Host,5020,Net", LineKind::Host, 5020},
    {"Region,50,Russia", LineKind::Region, 50},
    {"Zone,2,Europe", LineKind::Zone, 2},
    {"Point,1,Pnt", LineKind::Point, 1},
    {"  Host , 5020 ,Net  ", LineKind::Host, 5020}, // blanks around keyword and number
    {"", LineKind::Empty, 0},
    {"   \t", LineKind::Empty, 0},
    {";S comment", LineKind::Empty, 0},
    {",6,Sys;comment,with,commas", LineKind::Node, 6},
    {"Zone,2", LineKind::Illegal, 0},       // number not followed by ","
    {"Host,x50,Net", LineKind::Illegal, 0}, // no number
    {"Host,,Net", LineKind::Illegal, 0},
    {"Node,5,Sys", LineKind::Illegal, 0}, // unknown keyword
    {"Zone", LineKind::Illegal, 0},
    {",65536,Sys", LineKind::Illegal, 0}, // does not fit 16 bits
    {",65535,Sys", LineKind::Node, 65535},
    {",0000065535,Sys", LineKind::Node, 65535}, // leading zeros
    {",1000000,Sys", LineKind::Illegal, 0},
    {"Hub ,3,x", LineKind::Node, 3},
    {",7 ,x", LineKind::Node, 7},
    {"rEgIoN,9,x", LineKind::Region, 9},
    {"Regions,1,x", LineKind::Illegal, 0},
    {"Hubs,1,x", LineKind::Illegal, 0},
    {"Boss,2:5020/1", LineKind::Boss, 0},
    {"boss,4096:1/1", LineKind::Illegal, 0}, // zone above 4095
    {"Boss,2:5020", LineKind::Illegal, 0},
    {"Boss,2/5020:1", LineKind::Illegal, 0},
};

std::vector<NodelistLine> readAll(const std::string& data, std::vector<std::string>* texts,
                                  std::size_t chunk = 7) {
    std::size_t pos = 0;
    NodelistLineReader r([&](char* b, std::size_t n) -> long {
        n = std::min({n, chunk, data.size() - pos});
        std::memcpy(b, data.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    });
    std::vector<NodelistLine> out;
    NodelistLine l;
    while (r.next(l)) {
        texts->emplace_back(l.text);
        out.push_back(l);
    }
    return out;
}

} // namespace

TEST(NodelistLine, Kinds) {
    for (const ParseCase& c : kParse) {
        SCOPED_TRACE(c.line);
        const ParsedLine p = parseNodelistLine(c.line);
        EXPECT_EQ(p.kind, c.kind);
        if (c.kind != LineKind::Illegal && c.kind != LineKind::Boss) {
            EXPECT_EQ(p.number, c.number);
        }
    }
    const ParsedLine b = parseNodelistLine("Boss,2:5020/1");
    EXPECT_EQ(b.zone, 2);
    EXPECT_EQ(b.net, 5020);
    EXPECT_EQ(b.node, 1);
}

TEST(NodelistLineReader, LineEndsOffsetsAndEndMark) {
    // CR LF and LF ends, a last line without end, input read in small pieces.
    std::vector<std::string> t;
    auto lines = readAll("Zone,2,a\r\n,1,b\n\r\n,2,c", &t);
    ASSERT_EQ(t, (std::vector<std::string>{"Zone,2,a", ",1,b", "", ",2,c"}));
    EXPECT_EQ(lines[1].offset, 10u);
    EXPECT_EQ(lines[3].offset, 17u);

    // Ctrl-Z ends the text, in the middle of a line or after the last one.
    t.clear();
    readAll(",1,a\r\n,2,b\x1a,3,c\r\n", &t);
    EXPECT_EQ(t, (std::vector<std::string>{",1,a", ",2,b"}));
    t.clear();
    readAll(",1,a\r\n\x1a", &t);
    EXPECT_EQ(t, (std::vector<std::string>{",1,a"}));
}

TEST(NodelistLineReader, LongLineIsCutNotSplit) {
    // The rest of an over-long line must not turn up as a line of its own (",9,..." would be
    // indexed with an offset in the middle of the long line).
    const std::string longLine = ",1,Sys" + std::string(600, 'x') + ",9,Fake";
    std::vector<std::string> t;
    auto lines = readAll(longLine + "\r\n,2,next\r\n", &t, 4096);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].cut);
    EXPECT_EQ(t[0].size(), kNodelistLineLimit);
    EXPECT_EQ(t[1], ",2,next");
    EXPECT_EQ(lines[1].offset, longLine.size() + 2);
    // A line of exactly the limit (plus CR) is whole.
    t.clear();
    lines = readAll(std::string(kNodelistLineLimit, 'y') + "\r\nz", &t, 100);
    EXPECT_FALSE(lines[0].cut);
    EXPECT_EQ(t[1], "z");
}

TEST(NodelistLineReader, LinesDoNotDependOnReadSizes) {
    // Lines around the limit with a CR at its end: a piece of input ending right after that CR
    // must not decide the line before the next byte is seen.
    const std::string full(kNodelistLineLimit, 'a');
    const std::string inputs[] = {
        full + "\r\n,2,x\r\n",        // whole line, its LF in the next piece
        full + "\r,9,Fake\r\n,2,x\n", // too long: cut, ",9,Fake" no line of its own
        full + "\r",                  // whole line at the end of the input
        full + "b\r\n,2,x\n",
    };
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.substr(kNodelistLineLimit));
        std::vector<std::string> wholeTexts;
        const auto whole = readAll(in, &wholeTexts, in.size());
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kNodelistLineLimit + 1}) {
            SCOPED_TRACE(chunk);
            std::vector<std::string> texts;
            const auto lines = readAll(in, &texts, chunk);
            EXPECT_EQ(texts, wholeTexts);
            ASSERT_EQ(lines.size(), whole.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].offset, whole[i].offset);
                EXPECT_EQ(lines[i].cut, whole[i].cut);
            }
        }
    }
    std::vector<std::string> t;
    const auto lines = readAll(inputs[1], &t, kNodelistLineLimit + 1);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(lines[0].cut);
    EXPECT_EQ(t[1], ",2,x");
}

TEST(NodelistLine, ShortPassAgreesWithGeneralPath) {
    // Lines near the common form "[keyword],number,...": keywords in any case and cut short,
    // zero to eight digits, other separators, around the 16 bytes the short pass looks at.
    const char* heads[] = {"",       "Pvt",   "HUB",  "hold", "Down", "host",    "Zone",
                           "rEgion", "Point", "Boss", "Node", "Hu",   "Regions", "H0st",
                           " ",      "Host ", ";",    "\t",   "Zon",  "PointX",  "@Hub"};
    const char seps[] = {',', ',', ',', ' ', ';', ':', '/', '\r', '\0', 'x', '9'};
    std::mt19937 rng(11);
    for (int round = 0; round < 200000; ++round) {
        std::string line = heads[rng() % std::size(heads)];
        line += seps[rng() % 3 == 0 ? rng() % std::size(seps) : 0];
        const unsigned digits = rng() % 9;
        for (unsigned d = 0; d < digits; ++d)
            line += static_cast<char>('0' + (d == 0 && rng() % 2 ? 6 : rng() % 10));
        line += seps[rng() % 3 == 0 ? rng() % std::size(seps) : 0];
        const unsigned tail = rng() % 24;
        for (unsigned k = 0; k < tail; ++k)
            line += "ab,;: \t1"[rng() % 8];
        const ParsedLine fast = parseNodelistLine(line);
        const ParsedLine general = parseNodelistLineGeneral(line);
        ASSERT_EQ(fast.kind, general.kind) << line;
        ASSERT_EQ(fast.number, general.number) << line;
        ASSERT_EQ(fast.zone, general.zone) << line;
        ASSERT_EQ(fast.net, general.net) << line;
        ASSERT_EQ(fast.node, general.node) << line;
    }
}
