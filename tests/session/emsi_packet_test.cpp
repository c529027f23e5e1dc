#include <gtest/gtest.h>

#include <cstring>

#include "mailflow/session_flags.h"
#include "session/emsi_buffer.h"
#include "session/emsi_item.h"
#include "session/emsi_packet.h"

namespace kolok {
namespace {

TEST(EmsiPacket, ControlPacketsCarryTheirCrc) {
    const std::pair<int, const char*> cases[] = {{EMSI_REQ, "**EMSI_REQA77E\r"},
                                                 {EMSI_INQ, "**EMSI_INQC816\r"},
                                                 {EMSI_HBT, "**EMSI_HBTEAEE\r"},
                                                 {EMSI_ACK, "**EMSI_ACKA490\r"},
                                                 {EMSI_NAK, "**EMSI_NAKEEC3\r"}};
    for (auto& [code, text] : cases) {
        EXPECT_EQ(emsiControlPacket(code), text);
        EXPECT_EQ(emsiControlPacket(code).size(), 15u);
    }
    EXPECT_EQ(emsiCrcText("123456789"), "31C3"); // CRC-16/XMODEM check value
}

TEST(EmsiBuffer, StorageRules) {
    struct Case {
        const char* in;
        std::size_t len;
        const char* put;  // response rule
        const char* emsi; // EMSI escaping
    };
    const Case cases[] = {
        {"a}b", 3, "a}b", "a\\7Db"},        {"\xE0", 1, "\\xE0", "\\E0"},
        {"C:\\F", 4, "C:\\F", "C:\\5CF"},   {"x]", 2, "x]", "x\\5D"},
        {"a\r\nb", 4, "a|b", "a\\0D\\0Ab"}, {"\x7F~", 2, "\x7F~", "\\7F~"},
        {"a\0b", 3, "a\0b", "a\\00b"},
    };
    for (const Case& c : cases) {
        std::string_view in(c.in, c.len);
        Buffer p(0, 0), e(2, 3);
        for (char ch : in)
            p.put(static_cast<unsigned char>(ch));
        e.putEMSI(in);
        std::string_view wantPut(c.put, in == std::string_view("a\0b", 3) ? 3 : std::strlen(c.put));
        EXPECT_EQ(p.view(), wantPut) << c.in;
        EXPECT_EQ(e.view(), c.emsi) << c.in;
    }
}

TEST(EmsiBuffer, ShiftsAndStrips) {
    Buffer b(4, 2);
    b.putString("||ab||c");
    EXPECT_EQ(b.capacity(), 8u);
    b.stripTrailer();
    EXPECT_EQ(b.view(), "||abc");
    b.stripLider();
    EXPECT_EQ(b.view(), "abc");
    EXPECT_EQ(b[2], 'c');
    EXPECT_EQ(b[3], -1);
    EXPECT_EQ(b.data()[3], 0); // the freed tail is zero
    b.leftShift(4);            // more than the length: nothing
    EXPECT_EQ(b.view(), "abc");
    b.leftShift(1);
    EXPECT_EQ(b.view(), "bc");
    b.shorten();
    EXPECT_EQ(b.view(), "b");
    b.reset();
    EXPECT_EQ(b.length(), 0u);
}

TEST(EmsiMatch, PatternRule) {
    using R = Pair::PairRez;
    Pair ems("EMS", static_cast<std::uint32_t>(EMSI_NONE));
    EXPECT_EQ(ems.compare('E'), R::Partial);
    EXPECT_EQ(ems.compare('E'), R::NoMatch); // the second E does not restart
    EXPECT_EQ(ems.compare('M'), R::NoMatch);
    Pair abc("ABC", static_cast<std::uint32_t>(EMSI_NONE));
    EXPECT_EQ(abc.compare('A'), R::Partial);
    EXPECT_EQ(abc.compare('B'), R::Partial);
    EXPECT_EQ(abc.compare('D'), R::LastMissed);
    for (char c : std::string("AB"))
        static_cast<void>(abc.compare(static_cast<std::uint8_t>(c)));
    EXPECT_EQ(abc.compare('C'), R::Complete);
    EXPECT_EQ(abc.current(), 0u);
}

int detect(const std::string& stream) {
    PacketDetector d;
    for (char c : stream) {
        int code = d.feed(static_cast<std::uint8_t>(c));
        if (code != EMSI_NONE) return code;
    }
    return EMSI_NONE;
}

TEST(EmsiMatch, DetectorFindsPacketsInNoise) {
    const std::pair<const char*, int> cases[] = {
        {"**EMSI_REQA77E\r", EMSI_REQ},
        {"EEMSI_REQA77E", EMSI_NONE}, // the stray E is not retried as a start
        {"\r\x11garbage**EMSI_INQC816\r", EMSI_INQ},
        {"**EMSI_HBTEAEE", EMSI_HBT},
        {"**EMSI_ACKA490", EMSI_ACK},
        {"**EMSI_NAKEEC3", EMSI_NAK},
        {"**EMSI_REQ0000", EMSI_NONE}, // a wrong CRC is no packet
        {"**EMSI_DAT0000", EMSI_DAT},  // DAT is matched without CRC
        {"**emsi_req a77e", EMSI_NONE},
    };
    for (auto& [text, code] : cases)
        EXPECT_EQ(detect(text), code) << text;
}

// Feeds the bytes after "EMSI_DAT"; returns the reader.
DatBodyReader readBody(const std::string& bytes) {
    DatBodyReader r;
    for (char c : bytes) {
        if (r.feed(static_cast<std::uint8_t>(c)) >= DatBodyReader::Complete) break;
    }
    return r;
}

std::string withCrc(const std::string& afterDat, bool lower = false) {
    std::string crc = emsiCrcText("EMSI_DAT" + afterDat);
    if (lower)
        for (char& c : crc)
            c = static_cast<char>(std::tolower(c));
    return afterDat + crc;
}

TEST(EmsiPacket, BodyReaderLengthAndCrc) {
    std::string data(0x0a1F, 'x');
    struct Case {
        std::string bytes;
        DatBodyReader::State state;
        bool crcGood;
    };
    const Case cases[] = {
        {withCrc("0a1F" + data), DatBodyReader::Complete, true},              // hex in either case
        {withCrc("000e{EMSI}{1:2/3}{", true), DatBodyReader::Complete, true}, // lower-case CRC
        {"00G1xxxxx", DatBodyReader::BadLength, false},
        {"001", DatBodyReader::Length, false},            // fewer than 4 digits
        {"0010{EMSI}", DatBodyReader::Body, false},       // short packet
        {"0004abcd0000", DatBodyReader::Complete, false}, // CRC mismatch
        {"0004abcdZZZZ", DatBodyReader::Complete, false}, // CRC not hex
    };
    for (const Case& c : cases) {
        DatBodyReader r = readBody(c.bytes);
        EXPECT_EQ(r.state(), c.state) << c.bytes.substr(0, 20);
        std::string got, computed;
        EXPECT_EQ(r.checkCrc(got, computed), c.crcGood) << c.bytes.substr(0, 20);
        if (c.crcGood) {
            EXPECT_EQ(r.packet().view(), "EMSI_DAT" + c.bytes.substr(0, c.bytes.size() - 4));
        }
    }
}

TEST(EmsiPacket, BodyReaderTakesTheLongestLength) {
    DatBodyReader r;
    for (char c : std::string("FFFF"))
        r.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(r.expected(), kDatLengthLimit + 4);
    for (std::uint32_t i = 0; i < kDatLengthLimit + 4; ++i)
        r.feed('\0');
    EXPECT_EQ(r.state(), DatBodyReader::Complete);
    EXPECT_EQ(r.packet().length(), 12 + kDatLengthLimit + 4);
}

TEST(EmsiPacket, LinkAndProtocolParts) {
    using F = SessionFlags;
    const std::tuple<std::uint32_t, bool, const char*, const char*> cases[] = {
        {F::PUA | F::HXT, false, "8N1,PUA,HXT", ""},
        {F::ZMO | F::ZAP | F::XMA | F::FNC, false, "8N1", "ZAP,ZMO,XMA,FNC"},
        {F::ZAP | F::NRQ, true, "8N1", "ZAP,BBS,NRQ"},
        {F::NCP | F::HAT | F::HRQ | F::ARC, false, "8N1,HAT,HRQ", "NCP,ARC"},
        {F::HYD | F::JAN | F::DZA | F::PUP | F::NPU, false, "8N1,PUP,NPU", "HYD,JAN,DZA"},
    };
    for (auto& [flags, bbs, link, prot] : cases) {
        EXPECT_EQ(emsiLinkPart(flags), link);
        EXPECT_EQ(emsiProtocolPart(flags, bbs), prot);
    }
}

DatContent sample() {
    DatContent c;
    c.addresses = {"2:5020/1", "2:5020/1.5"};
    c.password = "Secret";
    c.flags = SessionFlags::ZAP | SessionFlags::ZMO | SessionFlags::PUA;
    c.mail = 0x100;
    c.files = 0x20;
    c.trx = 0x6B2A4E10;
    c.name = "The Kolok!";
    c.version = "V1";
    c.serial = "KL";
    c.system = "Sys}tem";
    c.place = "\xE0";
    c.sysop = "a\\b";
    c.phone = "x]y";
    c.speed = "33600";
    c.nodeFlags = "XA,CM";
    return c;
}

TEST(EmsiPacket, BuiltPacketHasLengthCrcAndEscapes) {
    DatContent c = sample();
    std::string p = emsiBuildDatPacket(c).str();
    const std::string expectBody =
        "{EMSI}{2:5020/1 2:5020/1.5}{Secret}{8N1,PUA}{ZAP,ZMO}{FE}{The Kolok!}{V1}{KL}"
        "{TRX#}{[6b2a4e10]}{TRAF}{100 20}{MOH#}{[120]}"
        "{IDENT}{[Sys\\7Dtem][\\E0][a\\5Cb][x\\5Dy][33600][XA,CM]}";
    ASSERT_GE(p.size(), 14 + expectBody.size() + 5);
    EXPECT_EQ(p.substr(0, 10), "**EMSI_DAT");
    EXPECT_EQ(p.substr(14, expectBody.size()), expectBody);
    char len[8];
    std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(expectBody.size()));
    EXPECT_EQ(p.substr(10, 4), len);
    EXPECT_EQ(p.substr(p.size() - 5, 4), emsiCrcText(p.substr(2, p.size() - 7)));
    EXPECT_EQ(p.back(), '\r');

    c.greeting = "Happy";
    std::string g = emsiBuildDatPacket(c).str();
    EXPECT_NE(g.find("{MOH#}{[120]}{YooHoo!}{[Happy]}{IDENT}"), std::string::npos);
}

TEST(EmsiPacket, PasswordHiddenInShownPackets) {
    const std::pair<std::string, std::string> cases[] = {
        {"EMSI_DAT0010{EMSI}{1:2/3}{Secret}{8N1}", "EMSI_DAT0010{EMSI}{1:2/3}{}{8N1}"},
        {"{emsi}{1:2/3}{a}}b}{8N1}", "{emsi}{1:2/3}{}{8N1}"},
        {"{EMSI}{1:2/3}{Secr", "{EMSI}{1:2/3}{"},           // unterminated
        {"{EMSI}{1:2/3}x{Secret}", "{EMSI}{1:2/3}x{}"},     // a stray byte before it
        {"{EMSI}{1:2/3}x Secret", "{EMSI}{1:2/3}x Secret"}, // no braced item there
        {"{EMSI}{1:2/3}{}{8N1}", "{EMSI}{1:2/3}{}{8N1}"},
        {"no packet {Secret}", "no packet {Secret}"},
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(emsiHidePassword(in), out) << in;
    // The eighth bit does not hide the item from the parser, so not from the masking either.
    std::string high = "{EMSI}{1:2/3}{Secret}{8N1}";
    for (char& c : high)
        c = static_cast<char>(c | 0x80);
    std::string shown = emsiHidePassword(high);
    std::string plain;
    for (char c : shown)
        plain += static_cast<char>(c & 0x7F);
    EXPECT_EQ(plain, "{EMSI}{1:2/3}{}{8N1}");
}

TEST(EmsiFlags, ProtocolChoice) {
    using F = SessionFlags;
    const std::tuple<std::uint32_t, bool, std::uint32_t> cases[] = {
        {F::DZA | F::ZAP | F::ZMO, true, F::DZA},
        {F::DZA | F::ZAP, false, F::ZAP},
        {F::DZA, false, F::NCP},
        {F::ZMO | F::ZAP, false, F::ZAP},
        {F::ZMO, true, F::ZMO},
        {F::HYD | F::JAN, false, F::NCP},
        {0, true, F::NCP},
    };
    for (auto& [remote, hard, chosen] : cases)
        EXPECT_EQ(emsiChooseProtocol(remote, hard), chosen);
}

TEST(EmsiFlags, WhatWeAnnounce) {
    using F = SessionFlags;
    const std::uint32_t base = F::ZMO | F::ZAP | F::XMA | F::FNC;
    struct Case {
        SessionFlagFacts facts;
        std::uint32_t flags;
    };
    auto facts = [](bool in, FreqMode m, bool set, bool now, bool hard, bool zmh) {
        SessionFlagFacts f;
        f.incoming = in, f.freq = m, f.freqTimeSet = set, f.freqTimeNow = now;
        f.hardFlow = hard, f.zmhSet = zmh, f.zmhNow = zmh;
        return f;
    };
    const Case cases[] = {
        {facts(true, FreqMode::No, true, true, false, false), base | F::NRQ},
        {facts(true, FreqMode::Yes, false, false, false, false), base | F::NRQ},
        {facts(true, FreqMode::Yes, true, true, false, false), base},
        {facts(true, FreqMode::Yes, true, false, false, false), base | F::HRQ},
        {facts(true, FreqMode::Yes, true, true, false, true), base | F::HXT | F::HRQ}, // ZMH
        {facts(true, FreqMode::No, true, true, true, true), base | F::NRQ | F::DZA | F::HXT},
        {facts(false, FreqMode::Yes, true, true, false, false), base | F::NRQ | F::PUA},
        {facts(false, FreqMode::No, true, true, false, false), base | F::HRQ | F::PUA},
        {facts(false, FreqMode::No, false, false, true, false), base | F::NRQ | F::PUA | F::DZA},
    };
    for (const Case& c : cases) {
        std::uint32_t f = sessionOurFlags(c.facts);
        EXPECT_EQ(f, c.flags) << std::hex << f;
        if (!c.facts.incoming) {
            EXPECT_TRUE(f & (F::NRQ | F::HRQ)); // outgoing: always one of them
        }
    }
}

} // namespace
} // namespace kolok
