// The binkp frame reader and writer, the command arguments, and the digests of CRAM-MD5 against
// the published test vectors.
#include "session/binkp_frame.h"

#include <gtest/gtest.h>

#include "core/md5.h"

namespace kolok {
namespace {

using namespace binkp;

TEST(Md5, Rfc1321Vectors) {
    const struct {
        std::string in, hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(md5(c.in)), c.hex) << c.in;
        // The same in uneven pieces (block boundaries crossed inside an update).
        Md5 m;
        for (std::size_t i = 0; i < c.in.size(); i += 7)
            m.update(std::string_view(c.in).substr(i, 7));
        EXPECT_EQ(hexOf(m.finish()), c.hex) << c.in;
    }
}

TEST(Md5, HmacRfc2104And2202Vectors) {
    const struct {
        std::string key, text, hex;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // A key longer than the block is hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexOf(hmacMd5(c.key, c.text)), c.hex) << c.text;
}

TEST(BinkpFrame, CommandFrameLayout) {
    const std::string f = commandFrame(Command::Adr, "2:5020/1@fidonet");
    ASSERT_EQ(f.size(), 2u + 1 + 16);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(f[1]), 17);
    EXPECT_EQ(f[2], 1);
    // An argument longer than a frame is cut to fit the 15-bit length.
    const std::string big = commandFrame(Command::Nul, std::string(40000, 'x'));
    EXPECT_EQ(big.size(), 2 + kMaxBody);
    EXPECT_EQ(static_cast<unsigned char>(big[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(big[1]), 0xFF);
}

// Frames read back whole however the bytes are split.
TEST(BinkpFrame, ReaderAcrossPieces) {
    std::string stream = commandFrame(Command::File, "a.pkt 3 1 0");
    std::uint8_t h[2];
    dataHeader(3, h);
    stream += std::string(reinterpret_cast<char*>(h), 2) + "xyz";
    dataHeader(0, h);
    stream += std::string(reinterpret_cast<char*>(h), 2);    // an empty data frame
    stream += std::string("\x80\x05\x06", 3) + "a 1" + '\0'; // a trailing NUL is dropped
    stream += std::string("\x80\x00", 2);                    // a command frame without a byte
    std::string big(kMaxBody, 'q');
    dataHeader(kMaxBody, h);
    stream += std::string(reinterpret_cast<char*>(h), 2) + big;

    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        FrameReader r;
        std::vector<Frame> got;
        const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t n = std::min(piece, stream.size() - at);
            std::size_t used = 0;
            while (used < n) {
                used += r.take(p + at + used, n - used);
                if (r.ready()) got.push_back(r.frame());
            }
            at += n;
        }
        ASSERT_EQ(got.size(), 6u) << piece;
        EXPECT_TRUE(got[0].command);
        EXPECT_EQ(got[0].id, 3);
        EXPECT_EQ(got[0].args, "a.pkt 3 1 0");
        EXPECT_FALSE(got[1].command);
        EXPECT_EQ(got[1].data, "xyz");
        EXPECT_EQ(got[2].data, "");
        EXPECT_EQ(got[3].id, 6);
        EXPECT_EQ(got[3].args, "a 1");
        EXPECT_EQ(got[4].id, 0xFF);
        EXPECT_EQ(got[5].data, big);
        EXPECT_FALSE(r.midFrame());
    }
}

TEST(BinkpArgs, FileOffers) {
    const struct {
        const char* args;
        bool ok;
        const char* name;
        long long size, time, offset;
    } cases[] = {
        {"0000fffe.pkt 1234 1700000000 0", true, "0000fffe.pkt", 1234, 1700000000, 0},
        {"file.zip 10 5 -1", true, "file.zip", 10, 5, -1},   // non-reliable mode
        {"file.zip  10   5  7", true, "file.zip", 10, 5, 7}, // runs of blanks
        {"my\\x20file.txt 1 2 0", true, "my file.txt", 1, 2, 0},
        {"x 10 5 11", false, "", 0, 0, 0}, // offset past the end
        {"x 10 5 -2", false, "", 0, 0, 0},
        {"x -5 1 0", false, "", 0, 0, 0},
        {"x 10 5", false, "", 0, 0, 0},
        {"x 1e3 5 0", false, "", 0, 0, 0},
        {"x 99999999999999999999 1 0", false, "", 0, 0, 0},
        {"", false, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto o = parseFileOffer(c.args);
        ASSERT_EQ(o.has_value(), c.ok) << c.args;
        if (!o) continue;
        EXPECT_EQ(o->file.name, c.name);
        EXPECT_EQ(o->file.size, c.size);
        EXPECT_EQ(o->file.time, c.time);
        EXPECT_EQ(o->offset, c.offset);
        EXPECT_EQ(parseFileOffer(formatFileOffer(*o)), o) << "round trip " << c.args;
    }
    EXPECT_EQ(parseFileId("a.pkt 5 6")->size, 5);
    EXPECT_FALSE(parseFileId("a.pkt 5"));
}

TEST(BinkpArgs, NamesEscapedBothWays) {
    const std::string odd = std::string("a b\\c\x01") + "\xe9.txt";
    const std::string wire = escapeName(odd);
    EXPECT_EQ(wire.find(' '), std::string::npos);
    EXPECT_EQ(wire, "a\\x20b\\x5cc\\x01\\xe9.txt");
    EXPECT_EQ(unescapeName(wire), odd);
    EXPECT_EQ(unescapeName("bad\\x2"), "bad\\x2"); // a short escape stays as it is
    EXPECT_EQ(unescapeName("a\\X41"), "aA");
}

TEST(BinkpArgs, InfoAndOptions) {
    const InfoLine l = parseInfo("SYS  My System");
    EXPECT_EQ(l.key, "SYS");
    EXPECT_EQ(l.value, "My System");
    EXPECT_EQ(parseInfo("OPT").value, "");
    const auto w = optionWords("NR  CRAM-MD5-00ff EXTCMD");
    ASSERT_EQ(w.size(), 3u);

    const struct {
        const char* word;
        std::optional<std::string> bytes;
    } cram[] = {
        {"CRAM-MD5-00ff10", std::string("\x00\xff\x10", 3)},
        {"CRAM-SHA1/MD5-0a0b", std::string("\x0a\x0b", 2)},
        {"CRAM-SHA1-0a0b", std::nullopt},
        {"CRAM-MD5-0g", std::nullopt},
        {"CRAM-MD5-abc", std::nullopt},
        {"CRAM-MD5-", std::nullopt},
        {"NR", std::nullopt},
    };
    for (const auto& c : cram)
        EXPECT_EQ(cramChallenge(c.word), c.bytes) << c.word;

    EXPECT_EQ(binkpVersion("binkd/1.0.4/Linux binkp/1.1"), 11);
    EXPECT_EQ(binkpVersion("binkp/1.0"), 10);
    EXPECT_EQ(binkpVersion("mailer/2"), 10);
    EXPECT_EQ(binkpVersion("binkp/x.1"), 10);
}

TEST(BinkpArgs, CramAnswerIsTheHmacOfTheChallenge) {
    const std::string challenge("\x01\x02\x03\x04", 4);
    const std::string a = cramAnswer("secret", challenge);
    EXPECT_EQ(a, "CRAM-MD5-" + hexOf(hmacMd5("secret", challenge)));
    EXPECT_TRUE(isCramAnswer(a));
    EXPECT_FALSE(isCramAnswer("secret"));
    EXPECT_NE(a, cramAnswer("Secret", challenge)); // the digest tells case apart
}

} // namespace
} // namespace kolok
