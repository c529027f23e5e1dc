#include "mailflow/netmail_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using kolok::FIDOAddress;
using kolok::ReplyKind;
using kolok::ReplyLimits;
using kolok::ReplyOptions;
using kolok::ReplyWriter;
using kolok::test::RecordingLog;

namespace {

// A packet read back field by field.
struct Packet {
    unsigned origNode, destNode, year, month, day, hour, minute, second, baud, type, origNet,
        destNet, product, revision;
    std::string password;
    unsigned qOrigZone, qDestZone, capWord, origZone, destZone, origPoint, destPoint;
    std::string zeroFill; // offsets 38..43 and 54..57
    unsigned msgType, mOrigNode, mDestNode, mOrigNet, mDestNet, attr, cost;
    std::string date, to, from, subject, text;
    std::size_t trailingZeros = 0;
};

unsigned get16(const std::string& s, std::size_t off) {
    return static_cast<unsigned char>(s[off]) | static_cast<unsigned char>(s[off + 1]) << 8;
}

std::string getZ(const std::string& s, std::size_t& off) {
    std::size_t end = s.find('\0', off);
    std::string r = s.substr(off, end - off);
    off = end + 1;
    return r;
}

Packet parse(const std::string& s) {
    Packet p{};
    EXPECT_GT(s.size(), 58u + 14 + 20);
    unsigned* h[] = {&p.origNode, &p.destNode, &p.year, &p.month, &p.day,     &p.hour,
                     &p.minute,   &p.second,   &p.baud, &p.type,  &p.origNet, &p.destNet};
    for (std::size_t i = 0; i < std::size(h); ++i)
        *h[i] = get16(s, i * 2);
    p.product = static_cast<unsigned char>(s[24]);
    p.revision = static_cast<unsigned char>(s[25]);
    p.password = s.substr(26, 8);
    p.qOrigZone = get16(s, 34);
    p.qDestZone = get16(s, 36);
    p.zeroFill = s.substr(38, 6) + s.substr(54, 4);
    p.capWord = get16(s, 44);
    p.origZone = get16(s, 46);
    p.destZone = get16(s, 48);
    p.origPoint = get16(s, 50);
    p.destPoint = get16(s, 52);
    std::size_t off = 58;
    unsigned* m[] = {&p.msgType,  &p.mOrigNode, &p.mDestNode, &p.mOrigNet,
                     &p.mDestNet, &p.attr,      &p.cost};
    for (auto* v : m) {
        *v = get16(s, off);
        off += 2;
    }
    std::size_t dateStart = off;
    p.date = getZ(s, off);
    EXPECT_EQ(off - dateStart, 20u);
    p.to = getZ(s, off);
    p.from = getZ(s, off);
    p.subject = getZ(s, off);
    p.text = getZ(s, off);
    p.trailingZeros = 1;
    while (off < s.size() && s[off] == '\0')
        ++off, ++p.trailingZeros;
    EXPECT_EQ(off, s.size()) << "bytes after the end of the packet";
    return p;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 22 Dec 2026 14:05:09 local time.
std::time_t fixedTime() {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 22, tm.tm_hour = 14, tm.tm_min = 5,
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class ReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options.origin = FIDOAddress(2, 5020, 1744);
        options.systemName = "Test Station";
        options.now = [] { return fixedTime(); };
    }

    fs::path rut(const FIDOAddress& a) { return *outbound.filePath(a, "rut"); }

    kolok::test::TempDir dir{"kolok_reply"};
    RecordingLog log;
    kolok::Outbound outbound{{dir / "out/", 2, ""}, log};
    ReplyOptions options;
};

} // namespace

TEST_F(ReplyTest, SecurityNoticeToAPointReadsBack) {
    ReplyWriter w(log, outbound, options);
    w.setConnectSpeed(33600);
    const FIDOAddress dest(2, 5020, 1, 5);
    const std::string body = "Sorry! Link between Your and my system must be protected.\r\n\r\n";
    ASSERT_EQ(
        w.writeReply(ReplyKind::Security, nullptr, "SECRETPASSWORD", "Ivan Petrov", dest, body), 0);
    EXPECT_EQ(rut(dest), dir / "out/139c0001.pnt/00000005.rut");
    const Packet p = parse(slurp(rut(dest)));

    EXPECT_EQ(p.origNode, 1744u);
    EXPECT_EQ(p.destNode, 1u);
    EXPECT_EQ(p.year, 2026u);
    EXPECT_EQ(p.month, 11u); // December, counted from 0
    EXPECT_EQ(p.day, 22u);
    EXPECT_EQ(p.hour, 14u);
    EXPECT_EQ(p.minute, 5u);
    EXPECT_EQ(p.second, 9u);
    EXPECT_EQ(p.baud, 33600u);
    EXPECT_EQ(p.type, 2u);
    EXPECT_EQ(p.origNet, 5020u);
    EXPECT_EQ(p.destNet, 5020u);
    EXPECT_EQ(p.product, 0xFEu);
    EXPECT_EQ(p.revision, 1u);
    EXPECT_EQ(p.password, std::string("SECRETPA", 8));
    EXPECT_EQ(p.qOrigZone, 2u);
    EXPECT_EQ(p.qDestZone, 2u);
    EXPECT_EQ(p.capWord, 1u);
    EXPECT_EQ(p.origZone, 2u);
    EXPECT_EQ(p.destZone, 2u);
    EXPECT_EQ(p.origPoint, 0u);
    EXPECT_EQ(p.destPoint, 5u);
    EXPECT_EQ(p.zeroFill, std::string(10, '\0'));

    EXPECT_EQ(p.msgType, 2u);
    EXPECT_EQ(p.mOrigNode, 1744u);
    EXPECT_EQ(p.mDestNode, 1u);
    EXPECT_EQ(p.mOrigNet, 5020u);
    EXPECT_EQ(p.mDestNet, 5020u);
    EXPECT_EQ(p.attr, 0x0100u);
    EXPECT_EQ(p.cost, 0u);
    EXPECT_EQ(p.date, "22 Dec 26  14:05:09");
    EXPECT_EQ(p.to, "Ivan Petrov");
    EXPECT_EQ(p.from, "Kolok! Security Processor");
    EXPECT_EQ(p.subject, "Password violation");
    EXPECT_EQ(p.trailingZeros, 3u);

    char msgid[64];
    std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5020/1744 %08lx", (unsigned long)fixedTime());
    const std::vector<std::string> expected = {
        "\x01INTL 2:5020/1 2:5020/1744",
        "\x01TOPT 5",
        msgid,
        "\x01PID: The Kolok!",
        "",
        "Sorry! Link between Your and my system must be protected.",
        "",
        "",
        "",
        "--- The Kolok! V1.0 Linux Rev. bI200/KL-Eval",
        " * Origin: Test Station (2:5020/1744)",
    };
    EXPECT_EQ(lines(p.text), expected);
    EXPECT_EQ(p.text.substr(p.text.size() - 2), "\r\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ReplyTest, FreqAnswerFromAPointWithLimitsTableAndPolicy) {
    options.origin = FIDOAddress(2, 5020, 1744, 3);
    const fs::path policy = dir / "policy.txt";
    std::ofstream(policy, std::ios::binary) << "Requests 24h.\nNo more than 1M.\r\n";
    options.policy = policy.string();
    ReplyWriter w(log, outbound, options);
    ReplyLimits l;
    l.sessionSize = 1024, l.sessionTime = 10;
    l.daySize = 2048, l.dayTime = 0, l.dayBytes = 1535, l.daySeconds = 89;
    l.weekSize = 0, l.weekTime = 60, l.weekBytes = 1536, l.weekSeconds = 90;
    const FIDOAddress dest(1, 2, 3);
    ASSERT_EQ(w.writeReply(ReplyKind::Freq, &l, nullptr, "Sysop", dest, "Found: FILES.LST\r\n"), 0);
    const Packet p = parse(slurp(rut(dest)));
    EXPECT_EQ(p.password, std::string(8, '\0'));
    EXPECT_EQ(p.origPoint, 3u);
    EXPECT_EQ(p.destPoint, 0u);
    EXPECT_EQ(p.qDestZone, 1u);
    EXPECT_EQ(p.from, "Kolok! FREQ Processor");
    EXPECT_EQ(p.subject, "Reply to Your FREQ");
    const std::vector<std::string> expected = {
        "\x01INTL 1:2/3 2:5020/1744",
        "\001FMPT 3",
        p.text.substr(p.text.find("\x01MSGID"),
                      p.text.find("\r\n\x01PID") - p.text.find("\x01MSGID")),
        "\x01PID: The Kolok!",
        "",
        "Found: FILES.LST",
        "",
        "",
        "The following limits are active for 1:2/3",
        "",
        "              Limit               Used",
        "          Size      Time     Size      Time  ",
        "        -------- --------- -------- ---------",
        "Session    1024k    10 min   <None>    <None>",
        "Day        2048k    <None>       1k     1 min",
        "Week      <None>    60 min       2k     2 min",
        "Month     <None>    <None>   <None>    <None>",
        "",
        "Requests 24h.",
        "No more than 1M.",
        "",
        "",
        "--- The Kolok! V1.0 Linux Rev. bI200/KL-Eval",
        " * Origin: Test Station (2:5020/1744.3)",
    };
    EXPECT_EQ(lines(p.text), expected);
    EXPECT_EQ(p.text.find("\x01MSGID: 2:5020/1744.3 "), p.text.find("\x01MSGID"));
}

TEST_F(ReplyTest, WithoutPolicyTheTableEndsWithAnEmptyLineAndTheTearLine) {
    options.policy = dir / "missing.txt";
    ReplyWriter w(log, outbound, options);
    ReplyLimits l;
    const std::string packet =
        w.buildPacket(ReplyKind::Freq, &l, nullptr, "S", FIDOAddress(2, 1, 1), "x", fixedTime());
    const std::string text = parse(packet).text;
    EXPECT_NE(
        text.find("Month     <None>    <None>   <None>    <None>\r\n\r\n\r\n\r\n--- The Kolok!"),
        std::string::npos);
}

TEST_F(ReplyTest, OriginLineIsCutTo78Characters) {
    for (std::size_t nameLength : {10u, 60u, 80u, 200u}) {
        options.systemName = std::string(nameLength, 'N');
        ReplyWriter w(log, outbound, options);
        const std::vector<std::string> ls =
            lines(parse(w.buildPacket(ReplyKind::Freq, nullptr, nullptr, "S", FIDOAddress(2, 1, 1),
                                      "", fixedTime()))
                      .text);
        const std::string& origin = ls.back();
        ASSERT_EQ(origin.rfind(" * Origin: ", 0), 0u);
        const std::size_t full = 11 + nameLength + 2 + std::string("2:5020/1744").size() + 1;
        EXPECT_EQ(origin.size(), std::min<std::size_t>(full, 78)) << nameLength;
        EXPECT_EQ(origin.substr(origin.size() - 14), " (2:5020/1744)");
    }
}

TEST_F(ReplyTest, RemoteNameCannotBreakThePacketLayout) {
    ReplyWriter w(log, outbound, options);
    std::string evil = std::string(100, 'A');
    evil[10] = '\0';
    Packet p = parse(w.buildPacket(ReplyKind::Security, nullptr, nullptr, evil,
                                   FIDOAddress(2, 1, 1), std::string("bo\0dy", 5), fixedTime()));
    EXPECT_EQ(p.to, std::string(10, 'A'));
    EXPECT_EQ(p.from, "Kolok! Security Processor");
    EXPECT_NE(p.text.find("\r\nbody"), std::string::npos);
    p = parse(w.buildPacket(ReplyKind::Freq, nullptr, nullptr, std::string(100, 'B'),
                            FIDOAddress(2, 1, 1), "", fixedTime()));
    EXPECT_EQ(p.to, std::string(35, 'B'));
}

TEST_F(ReplyTest, SecondReplyReplacesTheFirst) {
    ReplyWriter w(log, outbound, options);
    const FIDOAddress dest(2, 5020, 1);
    ASSERT_EQ(w.writeReply(ReplyKind::Freq, nullptr, nullptr, "S", dest, "first answer"), 0);
    ASSERT_EQ(w.writeReply(ReplyKind::Freq, nullptr, nullptr, "S", dest, "second"), 0);
    const Packet p = parse(slurp(rut(dest)));
    EXPECT_EQ(p.text.find("first answer"), std::string::npos);
    EXPECT_NE(p.text.find("\r\nsecond"), std::string::npos);
}

TEST_F(ReplyTest, NoBaseNameWritesNothingAndCreateFailureIsLogged) {
    ReplyWriter w(log, outbound, options);
    EXPECT_EQ(w.writeReply(ReplyKind::Freq, nullptr, nullptr, "S", FIDOAddress(4096, 1, 1), "x"),
              0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(log.lines().empty());

    dir.write("blocked", "a file where the outbound should be");
    kolok::Outbound blocked({dir / "blocked/", 2, ""}, log);
    ReplyWriter bad(log, blocked, options);
    EXPECT_EQ(bad.writeReply(ReplyKind::Freq, nullptr, nullptr, "S", FIDOAddress(2, 1, 1), "x"), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("blocked/00010001.rut"), std::string::npos);
}

TEST_F(ReplyTest, LinkPlantedAtThePacketNameIsNotWrittenThrough) {
    ReplyWriter w(log, outbound, options);
    const FIDOAddress dest(2, 5020, 1);
    fs::create_directories(rut(dest).parent_path());
    { std::ofstream(dir / "victim") << "keep"; }
    fs::create_symlink(dir / "victim", rut(dest));
    ASSERT_EQ(w.writeReply(ReplyKind::Freq, nullptr, nullptr, "S", dest, "answer"), 0);
    EXPECT_EQ(slurp(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(rut(dest)));
}
