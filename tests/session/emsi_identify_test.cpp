#include <gtest/gtest.h>

#include <map>
#include <set>

#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "tests/support/tempdir.h"

#include "mailflow/session_flags.h"
#include "session/emsi_item.h"
#include "session/emsi_packet.h"
#include "session/identify.h"
#include "ui/session_view.h"
#include <filesystem>

namespace kolok {
namespace {

using test::RecordingLog;
using namespace std::string_literals;

TEST(EmsiItem, ReadingRules) {
    struct Case {
        std::string text;
        int rc;
        std::string item;
        std::size_t pos; // after the call
    };
    const Case cases[] = {
        {"{abc}{x}", ItemRead, "abc", 5},
        {"{}{x}", ItemRead, "", 2},
        {"{a}}b}", ItemRead, "a}b", 6}, // doubled closing character
        {"{\\32:5020/1}", ItemRead, "2:5020/1", 12},
        {"{\\5c\\5C}", ItemRead, "\\\\", 8},
        {"{a\\\\b}", ItemRead, "a\\b", 6},  // backslash, backslash
        {"{a\\4x}", ItemRead, "a\x04x", 6}, // one digit, then a non-digit
        {"{a\\}b}", ItemRead, "a}b", 6},    // the escaped character is taken as it is
        {"{ab\\4", ItemRead, "ab\x04", 5},  // escape cut after one digit
        {"{ab", ItemRead, "ab", 3},         // unterminated but not empty
        {"{", ItemEnd, "", 1},              // unterminated and empty
        {"{\\", ItemEnd, "", 2},
        {"", ItemEnd, "", 0},
        {"x{a}", ItemNotOpen, "", 0},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        std::string item = "old";
        EXPECT_EQ(emsiGetItem(c.text, pos, '{', '}', item), c.rc) << c.text;
        EXPECT_EQ(item, c.item) << c.text;
        EXPECT_EQ(pos, c.pos) << c.text;
    }
}

TEST(EmsiItem, Words) {
    using F = SessionFlags;
    EmsiWords l = emsiLinkWords("8N1,pua,XYZ,RH1");
    EXPECT_EQ(l.flags, F::PUA);
    EXPECT_EQ(l.unknown, (std::vector<std::string>{"XYZ", "RH1"}));
    EmsiWords p = emsiProtocolWords("ZAP,ZMO,BBS,EII,,xma");
    EXPECT_EQ(p.flags, F::ZAP | F::ZMO | F::XMA);
    EXPECT_TRUE(p.bbs);
    EXPECT_EQ(p.unknown, std::vector<std::string>{"EII"});
    EXPECT_EQ(emsiProtocolWords("HYD,JAN,DZA,NCP,NRQ,ARC,FNC").flags,
              F::HYD | F::JAN | F::DZA | F::NCP | F::NRQ | F::ARC | F::FNC);
    EXPECT_EQ(emsiLinkWords("PUP,NPU,HAT,HXT,HRQ").flags,
              F::PUP | F::NPU | F::HAT | F::HXT | F::HRQ);
}

using FakeSystems = test::TestSystems;

struct RecordingView : SessionView {
    std::map<int, std::string> rows;
    void identLine(int row, const std::string& text) override { rows[row] = text; }
};

// A packet as the handshake hands it out: "EMSI_DAT", length and data, without CRC.
std::string packet(const std::string& body) {
    char len[8];
    std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(body.size()));
    return std::string("EMSI_DAT") + len + body;
}

const std::string kTail = "{8N1,PUA}{ZAP,ZMO}{FE}{Mailer}{1.0}{SN}";

struct Parsed {
    std::optional<std::string> password;
    std::optional<AddressList> list;
    std::uint32_t flags = 0;
};

struct IdentFixture : ::testing::Test {
    RecordingLog log;
    RecordingView view;
    FakeSystems systems;
    IdentOptions options() {
        IdentOptions o;
        o.mainAddress = FIDOAddress(2, 5020, 100);
        o.ownAddresses = {o.mainAddress, FIDOAddress(2, 5020, 100, 1)};
        return o;
    }
    EmsiIdent ident{log, view, systems, options()};

    Parsed parse(const std::string& body, bool answering = true,
                 const QueueEntry* called = nullptr) {
        Parsed p;
        ident.parseDat(p.password, called, answering, p.list, p.flags, packet(body));
        return p;
    }
    std::vector<std::string> addresses(const Parsed& p) {
        std::vector<std::string> v;
        if (p.list)
            for (auto& e : *p.list)
                v.push_back(e.text());
        return v;
    }
};

TEST_F(IdentFixture, AcceptsAddressesAndReadsIdentification) {
    Parsed p = parse("{EMSI}{2:5020/1 2:5020/1.5 junk 5020/7}{}" + kTail +
                     "{TRX#}{[6B2A4E10]}{TRAF}{1a 2b}{MOH#}{[45]}"
                     "{IDENT}{[Sys \\5D tem][Moscow][Ivan][-Unpublished-][33600][XA,CM]}");
    EXPECT_EQ(addresses(p), (std::vector<std::string>{"2:5020/1", "2:5020/1.5", "2:5020/7"}));
    EXPECT_TRUE(log.contains("!Недопустимый адрес `junk' игнорируется"_cp));
    EXPECT_EQ(p.flags, SessionFlags::PUA | SessionFlags::ZAP | SessionFlags::ZMO);
    const RemoteIdent& r = ident.remote();
    EXPECT_EQ(r.system, "Sys ] tem"); // escapes decoded once, after the split
    EXPECT_EQ(r.flags, "XA,CM");
    EXPECT_EQ(r.time, 0x6B2A4E10u);
    EXPECT_EQ(r.waitingMail, 0x1au);
    EXPECT_EQ(r.waitingFiles, 0x2bu);
    EXPECT_EQ(r.waitingTotal, 0x45u);
    EXPECT_TRUE(log.contains("Сессия с 2:5020/1, AKA 2:5020/1.5, 2:5020/7"_cp));
    EXPECT_TRUE(log.contains("    Мейлер: Mailer (FE) 1.0/SN"_cp));
    EXPECT_TRUE(log.contains("   Система: Sys ] tem"_cp));
    EXPECT_TRUE(log.contains("     Вpемя: "_cp));
    EXPECT_TRUE(log.contains("Траффик к нам 69"_cp));
    EXPECT_TRUE(log.contains("Для нас 26 почты и 43 файлов"_cp));
    EXPECT_EQ(view.rows[3], "2:5020/1 использует Mailer 1.0/SN"_cp);
    EXPECT_EQ(view.rows[6], "AKA 2:5020/1.5, 2:5020/7");
    EXPECT_EQ(view.rows[5], "Hет паpоля на сессию"_cp);
    EXPECT_EQ(systems.claimed.size(), 3u);
}

TEST_F(IdentFixture, RejectedPacketsDropTheListAndItsFlags) {
    const std::pair<std::string, const char*> cases[] = {
        {"{EMSI}{", "Ожидались AKA"},
        {"{EMSI}{2:5020/1}", "Ожидался пароль"},
        {"{EMSI}{2:5020/1}{Secret}", "Ожидались параметры сессии"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}", "Ожидались протоколы"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}{ZAP}", "Ожидался FTSC код продукта"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}{ZAP}{FE}", "Ожидалось наименование мейлера"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}{ZAP}{FE}{M}", "Ожидалась версия мейлера"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}{ZAP}{FE}{M}{V}x", "Ожидался серийный номер мейлера"},
        {"{EMSI}{2:5020/1}{Secret}{8N1}{ZAP}{FE}{M}{V}", "Ожидался серийный номер мейлера"},
        {"EMSI}{2:5020/1}{}", nullptr},
        {"{EMSI}", nullptr},
        {"", nullptr},
    };
    for (auto& [body, message] : cases) {
        RecordingLog fresh;
        EmsiIdent id(fresh, view, systems, options());
        Parsed p;
        id.parseDat(p.password, nullptr, true, p.list, p.flags, packet(body));
        EXPECT_FALSE(p.list) << body;
        if (message) {
            EXPECT_TRUE(fresh.contains(cp866FromUtf8(message))) << body;
        }
        EXPECT_TRUE(fresh.contains(" мало похоже на EMSI_DAT ;-("_cp)) << body;
        EXPECT_FALSE(fresh.contains("Secret")) << body; // the packet is shown without its password
        EXPECT_TRUE(systems.claimed.empty()) << body;
    }
}

TEST_F(IdentFixture, DebugLinesNeverShowThePassword) {
    RecordingLog debugLog;
    IdentOptions o = options();
    o.EMSIDebug = true;
    EmsiIdent id(debugLog, view, systems, o);
    for (const std::string& body :
         {"{EMSI}{2:5020/1}{Secret}" + kTail, "{EMSI}{2:5020/1}{Secret}"s,
          "{EMSI}{2:5020/1}{Sec\\72et}" + kTail, "{EMSI}{2:5020/1} {Secret}" + kTail}) {
        Parsed p;
        id.parseDat(p.password, nullptr, true, p.list, p.flags, packet(body));
        id.dropList(p.list);
    }
    EXPECT_TRUE(debugLog.contains("EMSIItem: нашли `' в {}"_cp));
    for (const auto& line : debugLog.lines())
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
}

TEST_F(IdentFixture, RepeatedAndUnknownExtras) {
    Parsed p = parse("{EMSI}{2:5020/1}{}" + kTail +
                     "{TRX#}{[10]}{trx#}{[20]}{IDENT}{[A]}{IDENT}{[B]}{TRAF}{1 2}{TRAF}{3 4}"
                     "{MOH#}{[5]}{MOH#}{[6]}{TZUTC}{[+0000]}{XYZ}");
    ASSERT_TRUE(p.list);
    const RemoteIdent& r = ident.remote();
    EXPECT_EQ(r.time, 0x10u);
    EXPECT_EQ(r.system, "A");
    EXPECT_FALSE(r.city);
    EXPECT_EQ(r.waitingMail, 1u);
    EXPECT_EQ(r.waitingTotal, 5u);
    for (const char* n : {"IDENT", "TRX#", "TRAF", "MOH#"})
        EXPECT_EQ(log.count("Повторный {"_cp + std::string(n) + "} игнорируется"_cp), 1) << n;
    EXPECT_TRUE(log.contains("Неизвестный `{TZUTC}{[+0000]}' игнорируется"_cp));
    EXPECT_TRUE(log.contains("Неизвестный `{XYZ}' игнорируется"_cp));
}

TEST_F(IdentFixture, EighthBitAndNulBytes) {
    std::string body = "{EMSI}{2:5020/1}{}" + kTail + "{IDENT}{[a\x80z]}";
    std::string high = body;
    for (char& c : high)
        c = static_cast<char>(c | 0x80);
    Parsed p = parse(high);
    ASSERT_TRUE(p.list);
    EXPECT_EQ(addresses(p), std::vector<std::string>{"2:5020/1"});
    EXPECT_EQ(ident.remote().system, "a?z");
    EXPECT_EQ(ident.remote().name, "Mailer");
    std::string withNul =
        "{EMSI}{2:5020/1}{}" + kTail + "{IDENT}{[a" + std::string(1, '\0') + "b]}";
    parse(withNul);
    EXPECT_EQ(ident.remote().system, "a?b");
}

TEST_F(IdentFixture, AddressBusyElsewhereIsLeftOut) {
    systems.heldElsewhere = {"2:5020/2"};
    Parsed p = parse("{EMSI}{2:5020/1 2:5020/2}{}" + kTail);
    EXPECT_EQ(addresses(p), std::vector<std::string>{"2:5020/1"});
    EXPECT_TRUE(log.contains("Адpес 2:5020/2 на дpугой линии. Игноpиpую."_cp));
}

// A remote presenting one of our addresses gets neither its flag nor the mail queued for it.
TEST_F(IdentFixture, OwnAddressIsRefused) {
    for (const bool answering : {true, false}) {
        QueueEntry called = systems.makeEntry(FIDOAddress(2, 5020, 1));
        Parsed p = parse("{EMSI}{2:5020/1 2:5020/100.1 100}{}" + kTail, answering, &called);
        EXPECT_EQ(addresses(p), std::vector<std::string>{"2:5020/1"}) << answering;
        EXPECT_TRUE(log.contains("Адpес 2:5020/100.1 - наш собственный. Игноpиpую."_cp));
        EXPECT_TRUE(log.contains("Адpес 2:5020/100 - наш собственный. Игноpиpую."_cp));
        EXPECT_EQ(systems.claimedNow().count("2:5020/100"), 0u);
        ident.dropList(p.list);
    }
}

// Thousands of addresses: at most the limit is taken (entries made, flags claimed, scans), the
// rest is logged as ignored in one line, and the work stays linear in the packet.
TEST_F(IdentFixture, AddressFloodIsCutAtTheLimit) {
    std::string akas;
    for (int i = 1; i <= 5000; ++i)
        akas += (i > 1 ? " 2:" : "2:") + std::to_string(1 + i / 1000) + "/" + std::to_string(i);
    Parsed p = parse("{EMSI}{" + akas + "}{}" + kTail);
    ASSERT_TRUE(p.list);
    EXPECT_EQ(p.list->size(), kEmsiAddressLimit);
    EXPECT_EQ(systems.made, kEmsiAddressLimit);
    EXPECT_EQ(systems.scanned, kEmsiAddressLimit);
    EXPECT_EQ(systems.claimedNow().size(), kEmsiAddressLimit);
    EXPECT_TRUE(log.contains(cp866FromUtf8("Адресов больше 100: остальные 4900 игнорируются")))
        << testing::PrintToString(log.utf8());
    ident.dropList(p.list);
}

// Wrong passwords on many addresses: each entry is scanned once, the walk never starts over.
TEST_F(IdentFixture, ViolationsDoNotRestartTheWalk) {
    std::string akas;
    for (int i = 1; i <= 50; ++i) {
        akas += " 2:5020/" + std::to_string(i);
        if (i % 2 == 0) systems.configure(FIDOAddress(2, 5020, i), "SECRET");
    }
    Parsed p = parse("{EMSI}{" + akas.substr(1) + "}{WRONG}" + kTail);
    ASSERT_TRUE(p.list);
    EXPECT_EQ(p.list->size(), 25u);
    EXPECT_EQ(systems.scanned, 25u);
    ident.dropList(p.list);
}

// A remote that names one address twice is not told that the address is on another line, and
// the session does not get the address twice (the called one neither).
TEST_F(IdentFixture, RepeatedAddressIsTakenOnce) {
    Parsed p = parse("{EMSI}{2:5020/1 2:5020/5 2:5020/1}{}" + kTail);
    EXPECT_EQ(addresses(p), (std::vector<std::string>{"2:5020/1", "2:5020/5"}));
    EXPECT_FALSE(log.contains("на дpугой линии"_cp));
    ident.dropList(p.list);
    EXPECT_TRUE(systems.claimed.empty());
    QueueEntry called = systems.makeEntry(FIDOAddress(2, 5020, 2));
    p = parse("{EMSI}{2:5020/2 2:5020/2}{}" + kTail, false, &called);
    EXPECT_EQ(addresses(p), std::vector<std::string>{"2:5020/2"});
}

TEST_F(IdentFixture, CallingSideLeavesTheCalledFlagToTheDriver) {
    QueueEntry called = systems.makeEntry(FIDOAddress(2, 5020, 2));
    Parsed p = parse("{EMSI}{2:5020/2 2:5020/3}{}" + kTail, false, &called);
    ASSERT_EQ(addresses(p), (std::vector<std::string>{"2:5020/2", "2:5020/3"}));
    EXPECT_FALSE((*p.list)[0].busyHeld);
    EXPECT_TRUE((*p.list)[1].busyHeld);
    EXPECT_EQ(systems.claimed, std::multiset<std::string>{"2:5020/3"});
    ident.dropList(p.list);
    EXPECT_TRUE(systems.claimed.empty());
}

TEST_F(IdentFixture, Passwords) {
    systems.listedSet = {"2:5020/1"};
    systems.configure(FIDOAddress(2, 5020, 1), "SeCrEt");
    struct Case {
        std::string addresses, sent;
        bool session;
        std::vector<std::string> accepted, violating;
    };
    const Case cases[] = {
        {"2:5020/1", "secret", true, {"2:5020/1"}, {}}, // other letter case
        {"2:5020/1", "wrong", false, {}, {"2:5020/1"}},
        {"2:5020/1", "", false, {}, {"2:5020/1"}},         // an empty item never matches
        {"2:5020/9", "whatever", false, {"2:5020/9"}, {}}, // no password configured
        {"2:5020/9 2:5020/1", "bad", false, {"2:5020/9"}, {"2:5020/1"}},
        {"2:5020/1 2:5020/9", "Secret", true, {"2:5020/1", "2:5020/9"}, {}},
    };
    for (const Case& c : cases) {
        RecordingLog fresh;
        EmsiIdent id(fresh, view, systems, options());
        Parsed p;
        id.parseDat(p.password, nullptr, true, p.list, p.flags,
                    packet("{EMSI}{" + c.addresses + "}{" + c.sent + "}" + kTail));
        ASSERT_TRUE(p.list) << c.addresses;
        EXPECT_EQ(addresses(p), c.accepted) << c.addresses << " " << c.sent;
        EXPECT_EQ(id.passwordSession(), c.session) << c.addresses << " " << c.sent;
        std::vector<std::string> bad;
        if (id.violations())
            for (auto& e : *id.violations())
                bad.push_back(e.text());
        EXPECT_EQ(bad, c.violating);
        EXPECT_EQ(systems.claimed.size(), c.accepted.size()) << "violators' flags are released";
        EXPECT_EQ(fresh.count("Пароль для AKA 2:5020/1 не верен"_cp), c.violating.empty() ? 0 : 1);
        EXPECT_EQ(fresh.contains("Парольная сессия"_cp), c.session);
        EXPECT_EQ(id.listed(), !c.accepted.empty() && c.accepted[0] == "2:5020/1");
        if (c.addresses.find("2:5020/1") != std::string::npos) {
            EXPECT_EQ(p.password, "SeCrEt");
        }
        // Neither the expected nor the received password is ever logged.
        for (const auto& line : fresh.lines()) {
            EXPECT_EQ(line.find("SeCrEt"), std::string::npos) << line;
            if (!c.sent.empty()) {
                EXPECT_EQ(line.find(c.sent), std::string::npos) << line;
            }
        }
        for (auto& e : *p.list) {
            EXPECT_EQ(e.normalMail, 100); // recomputed for accepted entries
        }
        id.dropList(p.list);
        id.reset();
        EXPECT_TRUE(systems.claimed.empty());
    }
}

TEST_F(IdentFixture, HeartbeatDuringLongChecks) {
    IdentOptions o = options();
    o.heartbeatMs = 1;
    FakeSystems slow;
    slow.scanDelayMs = 3;
    EmsiIdent slowIdent(log, view, slow, o);
    int beats = 0;
    slowIdent.heartbeat = [&] { ++beats; };
    Parsed p;
    slowIdent.parseDat(p.password, nullptr, true, p.list, p.flags,
                       packet("{EMSI}{2:5020/1 2:5020/2 2:5020/3}{}" + kTail));
    EXPECT_GE(beats, 2);
    slowIdent.dropList(p.list);
}

} // namespace
} // namespace kolok

namespace kolok {
namespace {

// With the mailer's collaborators: the queue's entries and busy flags as files in an outbound.
TEST(EmsiQueueSystems, BusyFlagFilesAreClaimedAndReleased) {
    test::TempDir dir;
    RecordingLog log;
    Outbound outbound({dir.str() + "/out/", 2, ""}, log);
    NodePolicy policy;
    SystemTable table;
    NodeConfig protectedNode(FIDOAddress(2, 5020, 3), policy);
    protectedNode.password = "pw";
    table.add(protectedNode);
    QueueView queueView;
    Queue queue(outbound, policy, table, CallRules{}, log, queueView);
    QueueSystems systems(queue, outbound);
    SessionView view;
    IdentOptions o;
    o.mainAddress = FIDOAddress(2, 5020, 100);
    EmsiIdent ident(log, view, systems, o);

    // Another program holds 2:5020/2.
    dir.write("out/139c0002.bsy", "");
    std::optional<std::string> password;
    std::optional<AddressList> list;
    std::uint32_t flags = 0;
    ident.parseDat(password, nullptr, true, list, flags,
                   packet("{EMSI}{2:5020/1 2:5020/2 2:5020/3}{wrong}" + kTail));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], FIDOAddress(2, 5020, 1));
    EXPECT_TRUE(log.contains("Адpес 2:5020/2 на дpугой линии. Игноpиpую."_cp));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/139c0001.bsy"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/139c0002.bsy"));  // not ours: untouched
    EXPECT_FALSE(std::filesystem::exists(dir / "out/139c0003.bsy")); // violator: released
    EXPECT_TRUE(ident.violations());
    ident.dropList(list);
    ident.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "out/139c0001.bsy"));

    // A packet cut after its addresses leaves no flag behind.
    ident.parseDat(password, nullptr, true, list, flags, packet("{EMSI}{2:5020/1 2:5020/4}{"));
    EXPECT_FALSE(list);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/139c0001.bsy"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/139c0004.bsy"));
}

TEST(EmsiOutcome, AfterTheHandshake) {
    NodePolicy policy;
    AddressList one{QueueEntry{NodeConfig(FIDOAddress(2, 5020, 1), policy)}};
    const std::optional<AddressList> none, empty = AddressList{}, some = one;
    struct Case {
        const std::optional<AddressList>& accepted;
        const std::optional<AddressList>& violations;
        bool passwordAbort;
        IdentOutcome outcome;
    };
    const Case cases[] = {
        {some, none, false, IdentOutcome::Transfers},
        {some, none, true, IdentOutcome::Transfers},
        {none, none, false, IdentOutcome::NoAddresses},
        {empty, none, false, IdentOutcome::NoAddresses},
        {empty, some, false, IdentOutcome::TellViolator},
        {empty, some, true, IdentOutcome::NoAddresses},
        {some, some, true, IdentOutcome::Transfers}, // the other addresses still have a session
        {some, some, false, IdentOutcome::TellViolator},
    };
    for (const Case& c : cases)
        EXPECT_EQ(identOutcome(c.accepted, c.violations, c.passwordAbort), c.outcome);
}

} // namespace
} // namespace kolok
