#include "line/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kolok::TelnetCodec;

namespace {

constexpr char I = static_cast<char>(TelnetCodec::IAC);
constexpr char WILL = static_cast<char>(TelnetCodec::WILL);
constexpr char WONT = static_cast<char>(TelnetCodec::WONT);
constexpr char DO = static_cast<char>(TelnetCodec::DO);
constexpr char DONT = static_cast<char>(TelnetCodec::DONT);
constexpr char SB = static_cast<char>(TelnetCodec::SB);
constexpr char SE = static_cast<char>(TelnetCodec::SE);

std::string decodeAll(TelnetCodec& c, std::string wire, std::size_t chunk) {
    std::string data;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
        std::string part = wire.substr(at, chunk);
        auto* p = reinterpret_cast<std::uint8_t*>(part.data());
        data.append(part.data(), c.decode(p, part.size()));
    }
    return data;
}

} // namespace

// Wire bytes -> session data and answers; every case is also fed one byte at a time.
TEST(Telnet, DecodesDataAndAnswersOptions) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string wire, data, replies;
    };
    const std::vector<Case> cases = {
        {"plain data", "abc\r\n\x11"s, "abc\r\n\x11"s, ""},
        {"IAC IAC is one 0xFF", "a"s + I + I + "b", "a"s + I + "b", ""},
        {"NOP, GA, AYT dropped", "a"s + I + '\xf1' + I + '\xf9' + I + '\xf6' + "b", "ab", ""},
        {"WILL BINARY accepted", "x"s + I + WILL + '\0' + "y", "xy", ""s + I + DO + '\0'},
        {"DO SGA accepted", ""s + I + DO + '\3', "", ""s + I + WILL + '\3'},
        {"WILL ECHO refused", ""s + I + WILL + '\1', "", ""s + I + DONT + '\1'},
        {"DO TTYPE refused", ""s + I + DO + '\x18', "", ""s + I + WONT + '\x18'},
        {"WONT and DONT of an option off: no answer", ""s + I + WONT + '\1' + I + DONT + '\x18', "",
         ""},
        {"repeated WILL answered once", ""s + I + WILL + '\0' + I + WILL + '\0', "",
         ""s + I + DO + '\0'},
        {"WILL then WONT", ""s + I + WILL + '\3' + I + WONT + '\3', "",
         ""s + I + DO + '\3' + I + DONT + '\3'},
        {"option byte 0xFF", ""s + I + DO + I + "z", "z", ""s + I + WONT + I},
        {"subnegotiation skipped", "a"s + I + SB + '\x18' + "\1xterm" + I + I + "q" + I + SE + "b",
         "ab", ""},
        {"SE outside a subnegotiation dropped", "a"s + I + SE + "b", "ab", ""},
        {"IAC before a data byte drops it", "a"s + I + "bc", "ac", ""},
    };
    for (const Case& c : cases)
        for (std::size_t chunk : {c.wire.size() + 1, std::size_t{1}}) {
            TelnetCodec codec;
            EXPECT_EQ(decodeAll(codec, c.wire, chunk), c.data) << c.name << " chunk " << chunk;
            EXPECT_EQ(codec.replies(), c.replies) << c.name << " chunk " << chunk;
        }
}

TEST(Telnet, OwnOffersAreNotAnsweredAgain) {
    using namespace std::string_literals;
    TelnetCodec c;
    EXPECT_EQ(c.start(), ""s + I + WILL + '\0' + I + DO + '\0' + I + WILL + '\3' + I + DO + '\3');
    std::string wire = ""s + I + DO + '\0' + I + WILL + '\0' + I + DONT + '\3' + I + WONT + '\3';
    decodeAll(c, wire, wire.size());
    EXPECT_EQ(c.replies(), "");
    EXPECT_TRUE(c.ourOption(0));
    EXPECT_TRUE(c.hisOption(0));
    EXPECT_FALSE(c.ourOption(3));
    EXPECT_FALSE(c.hisOption(3));
    EXPECT_EQ(c.start(), ""s + I + WILL + '\3' + I + DO + '\3'); // offers what is off again
}

TEST(Telnet, EncodeDecodeRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    all += all;
    std::string wire;
    TelnetCodec::encode(reinterpret_cast<const std::uint8_t*>(all.data()), all.size(), wire);
    EXPECT_EQ(wire.size(), all.size() + 2);
    TelnetCodec c;
    EXPECT_EQ(decodeAll(c, wire, 7), all);
    EXPECT_EQ(c.replies(), "");
}
