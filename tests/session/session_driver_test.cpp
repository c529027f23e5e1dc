// Whole sessions between two of our mailers in one process, over the in-memory line: the mail of
// both directions, the inbound of a password session, the file list actions, the clean-up, the
// end lines; a wrong password; a connection cut in the middle of the batch.
#include "session/session_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "line/vmodem.h"
#include "mailflow/outbound_files.h"
#include "tests/session/session_test_node.h"
#include "tests/support/memory_line.h"

namespace kolok {
namespace {

namespace fs = std::filesystem;
using test::MemoryLine;
using test::NodeSetup;
using test::TempDir;
using test::TestNode;
using F = SessionFlags;

const FIDOAddress kA(2, 5020, 1), kB(2, 5020, 2);

ModemSettings quickModem() {
    ModemSettings m;
    m.OffHook = "v"; // the memory line drops the carrier with DTR
    return m;
}

// Contents of the regular files below a directory, by file name.
std::multimap<std::string, std::string> filesIn(const std::string& dir) {
    std::multimap<std::string, std::string> r;
    if (!fs::exists(dir)) return r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            r.emplace(e.path().filename().string(), TempDir::readFile(e.path().string()));
    return r;
}
std::multiset<std::string> contentsIn(const std::string& dir) {
    std::multiset<std::string> r;
    for (const auto& [name, content] : filesIn(dir))
        r.insert(content);
    return r;
}
int filesNamed(const std::string& dir, const std::string& ext) {
    int n = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ext) ++n;
    return n;
}

struct EndCounts {
    bool found = false;
    unsigned long filesIn = 0, filesOut = 0, bytesIn = 0, bytesOut = 0;
};
EndCounts endCounts(const std::string& utf8Log) {
    EndCounts c;
    std::smatch m;
    std::regex re("Конец, [^\\n]*, (\\d+)/(\\d+), (\\d+)/(\\d+)\\n");
    for (auto it = utf8Log.cbegin(); std::regex_search(it, utf8Log.cend(), m, re);
         it = m.suffix().first) {
        c.found = true;
        c.filesIn = std::stoul(m[1]);
        c.filesOut = std::stoul(m[2]);
        c.bytesIn = std::stoul(m[3]);
        c.bytesOut = std::stoul(m[4]);
    }
    return c;
}

// Both end lines are logged; the caller a sent filesOut files and got filesIn, and the bytes of
// each direction agree between the two sides.
void expectEndCounts(TestNode& a, TestNode& b, unsigned long filesOut, unsigned long filesIn) {
    const EndCounts ea = endCounts(a.utf8Log()), eb = endCounts(b.utf8Log());
    ASSERT_TRUE(ea.found) << a.utf8Log();
    ASSERT_TRUE(eb.found) << b.utf8Log();
    EXPECT_EQ(ea.filesOut, filesOut);
    EXPECT_EQ(ea.filesIn, filesIn);
    EXPECT_EQ(ea.bytesOut, eb.bytesIn);
    EXPECT_EQ(ea.bytesIn, eb.bytesOut);
}

// A calls B over a fresh memory line; returns both results. quickHangUp: once the line has
// dropped, the modem's "OK" to the hang-up is played to both ends (no 5-second wait for it).
std::pair<EmsiResult, EmsiResult> session(TestNode& a, TestNode& b, MemoryLine& line,
                                          bool quickHangUp = true) {
    a.attach(line.a());
    b.attach(line.b());
    std::atomic<bool> done{false};
    std::thread modemOk([&] {
        if (!quickHangUp) return;
        while (line.carrierUp() && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        line.setPassWithoutCarrier(true);
        const char ok[] = "\r\nOK\r\n";
        for (int i = 0; i < 3 && !done; ++i) { // a few times: a hang-up may be repeated
            line.a().write(reinterpret_cast<const std::uint8_t*>(ok), sizeof ok - 1);
            line.b().write(reinterpret_cast<const std::uint8_t*>(ok), sizeof ok - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto answered = std::async(std::launch::async, [&] { return b.driver().runSession(nullptr); });
    a.flow->queue().rescan();
    QueueEntry* found = a.flow->queue().find(kB);
    QueueEntry entry = found ? *found : a.entryFor(kB);
    EmsiResult called = a.driver().runSession(&entry);
    EmsiResult answer = answered.get();
    done = true;
    modemOk.join();
    a.detach();
    b.detach();
    return {called, answer};
}

// A calls B over a fresh memory line; both sides end the session well.
void sessionDone(TestNode& a, TestNode& b) {
    MemoryLine line;
    auto [called, answered] = session(a, b, line);
    ASSERT_EQ(called, EmsiResult::Done) << a.utf8Log();
    ASSERT_EQ(answered, EmsiResult::Done) << b.utf8Log();
}

struct Pair {
    explicit Pair(std::optional<std::string> aPassword = "SECRET",
                  std::optional<std::string> bPassword = "SECRET")
        : a(dir / "a", NodeSetup{kA, kB, "Alpha", aPassword, std::nullopt}, quickModem()),
          b(dir / "b", NodeSetup{kB, kA, "Beta", bPassword, std::nullopt}, quickModem()) {}
    TempDir dir;
    TestNode a, b;
};

// Mail for the peer in every form the issue lists: a netmail packet, a file list with a plain,
// a "#" and a "^" line, a crash packet, a file box file and a hold packet.
void queueMail(TestNode& n, const std::string& tag) {
    const std::string data = n.path("data/");
    auto put = [](const std::string& p, const std::string& c) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << c;
    };
    put(n.out("out"), "netmail " + tag);
    put(data + "plain.txt", "plain " + tag);
    put(data + "trunc.txt", "truncated " + tag);
    put(data + "gone.zip", "deleted " + tag);
    put(n.out("flo"), data + "plain.txt\n#" + data + "trunc.txt\n^" + data + "gone.zip\n");
    put(n.out("cut"), "crash " + tag);
    put(*n.flow->outbound().tboxDirectory(n.peerAddress()) + "box.txt", "box " + tag);
    put(n.out("hut"), "hold " + tag);
}

void checkSent(TestNode& n) {
    const std::string data = n.path("data/");
    EXPECT_EQ(TempDir::readFile(data + "plain.txt").substr(0, 5), "plain");
    EXPECT_TRUE(fs::exists(data + "trunc.txt"));
    EXPECT_EQ(fs::file_size(data + "trunc.txt"), 0u);
    EXPECT_FALSE(fs::exists(data + "gone.zip"));
    for (const char* ext : {"out", "flo", "cut", "xlo", "inp"})
        EXPECT_FALSE(fs::exists(n.out(ext))) << ext;
    EXPECT_FALSE(fs::exists(*n.flow->outbound().tboxDirectory(n.peerAddress())));
}

// After a password session of a calling b, both with queueMail's mail: the protected inbound on
// both sides holds what the other queued (the caller picks up the hold packet waiting for it, its
// own stays), the sources are as their lines said, no busy flag is left.
void expectExchanged(TestNode& a, TestNode& b, const TempDir& dir) {
    EXPECT_EQ(contentsIn(b.s.misc.InBound), std::multiset<std::string>{});
    EXPECT_EQ(contentsIn(*b.s.misc.Protected),
              (std::multiset<std::string>{"netmail from A", "plain from A", "truncated from A",
                                          "deleted from A", "crash from A", "box from A"}))
        << b.utf8Log();
    EXPECT_EQ(
        contentsIn(*a.s.misc.Protected),
        (std::multiset<std::string>{"netmail from B", "plain from B", "truncated from B",
                                    "deleted from B", "crash from B", "box from B", "hold from B"}))
        << a.utf8Log();
    checkSent(a);
    checkSent(b);
    EXPECT_TRUE(fs::exists(a.out("hut")));
    EXPECT_FALSE(fs::exists(b.out("hut")));
    EXPECT_EQ(filesNamed(dir.str(), ".bsy"), 0);
}

// Both with queueMail's mail, a calls b over a fresh memory line: the session ends well on both
// sides, everything is exchanged, the end lines count it.
void exchangeAll(TestNode& a, TestNode& b, const TempDir& dir) {
    queueMail(a, "from A");
    queueMail(b, "from B");
    ASSERT_NO_FATAL_FAILURE(sessionDone(a, b));
    expectExchanged(a, b, dir);
    ASSERT_NO_FATAL_FAILURE(expectEndCounts(a, b, 6, 7));
}

TEST(SessionDriver, TwoMailersExchangeEverythingBothWays) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(exchangeAll(p.a, p.b, p.dir));
    const EndCounts ea = endCounts(p.a.utf8Log()), eb = endCounts(p.b.utf8Log());
    EXPECT_EQ(ea.filesOut, eb.filesIn);
    EXPECT_EQ(ea.filesIn, eb.filesOut);
    EXPECT_NE(p.a.utf8Log().find("Используем DirZap для обмена"), std::string::npos);
    EXPECT_NE(p.a.utf8Log().find("Конец, 2:5020/2, "), std::string::npos);
    EXPECT_NE(p.b.utf8Log().find("Конец, 2:5020/1, "), std::string::npos);
    for (const std::string& text : {p.a.log.text(), p.b.log.text()})
        EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(SessionDriver, WrongPasswordGetsOneSecurityReplyAndNothingIsReceived) {
    Pair p("WRONG", "SECRET");
    // The violator has files queued for us; they must not land in our inbound.
    fs::create_directories(fs::path(p.a.out("flo")).parent_path());
    std::ofstream(p.a.out("flo")) << ""; // a poll
    fs::create_directories(fs::path(p.b.out("out")).parent_path());
    std::ofstream(p.b.out("out")) << "mail B keeps for A";
    std::ofstream(p.b.out("req")) << "FILES\n"; // our request to it was not sent: it stays
    ASSERT_NO_FATAL_FAILURE(sessionDone(p.a, p.b));
    EXPECT_TRUE(filesIn(p.b.s.misc.InBound).empty());
    EXPECT_TRUE(filesIn(*p.b.s.misc.Protected).empty());
    EXPECT_EQ(TempDir::readFile(p.b.out("out")), "mail B keeps for A"); // only the reply went
    EXPECT_EQ(TempDir::readFile(p.b.out("req")), "FILES\n");

    // The caller had a password for the answerer: its protected inbound.
    const auto received = filesIn(*p.a.s.misc.Protected);
    ASSERT_EQ(received.size(), 1u) << p.a.utf8Log();
    EXPECT_EQ(lowerAscii(fs::path(received.begin()->first).extension().string()), ".pkt");
    const test::ReadPacket pkt = test::readPacket(received.begin()->second);
    EXPECT_EQ(pkt.type, 2u);
    EXPECT_EQ(pkt.origNode, 2u);
    EXPECT_EQ(pkt.destNode, 1u);
    EXPECT_EQ(pkt.origNet, 5020u);
    EXPECT_EQ(pkt.destZone, 2u);
    EXPECT_EQ(pkt.password, std::string(8, '\0')); // the stored password is not handed out
    EXPECT_EQ(pkt.from, "Kolok! Security Processor");
    EXPECT_EQ(pkt.subject, "Password violation");
    EXPECT_EQ(pkt.to, "Sysop of Alpha");
    EXPECT_TRUE(pkt.terminated);
    EXPECT_NE(pkt.text.find("\x01INTL 2:5020/1 2:5020/2\r\n"), std::string::npos);
    EXPECT_NE(pkt.text.find("\x01MSGID: 2:5020/2 "), std::string::npos);
    EXPECT_NE(pkt.text.find("\x01PID: "), std::string::npos);
    EXPECT_EQ(pkt.text.find("\x01TOPT"), std::string::npos); // not a point
    EXPECT_NE(pkt.text.find("a wrong password was specified. The following AKA had password "
                            "violation: 2:5020/1. For resolve this problem please contact to "
                            "Sysop of Beta means a phone or another way."),
              std::string::npos);
    EXPECT_EQ(pkt.text.find("WRONG"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pkt.text, m, std::regex("\n( \\* Origin: [^\r]*)\r\n$")));
    EXPECT_LE(m[1].length(), 78);
    EXPECT_EQ(filesNamed(p.dir.str(), ".rut"), 0);
    EXPECT_EQ(filesNamed(p.dir.str(), ".bsy"), 0);
}

TEST(SessionDriver, CutInTheBatchKeepsTheUnsentLinesForTheNextSession) {
    Pair p;
    const std::string data = p.a.path("data/");
    std::string list;
    std::multiset<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        const std::string name = data + "part" + std::to_string(i) + ".zip";
        std::string content(150000, static_cast<char>('a' + i));
        fs::create_directories(data);
        std::ofstream(name, std::ios::binary) << content;
        expected.insert(content);
        list += "^" + name + "\n";
    }
    fs::create_directories(fs::path(p.a.out("flo")).parent_path());
    std::ofstream(p.a.out("flo")) << list;
    {
        MemoryLine line;
        test::LineFaults cut;
        cut.dropCarrierAfter = 260000; // inside the second file
        line.setFaults(MemoryLine::kAtoB, cut);
        auto [called, answered] = session(p.a, p.b, line, false);
        (void)called;
        (void)answered;
    }
    const std::string rest = TempDir::readFile(p.a.out("flo"));
    EXPECT_EQ(rest, "^" + data + "part1.zip\n^" + data + "part2.zip\n^" + data + "part3.zip\n")
        << p.a.utf8Log();
    EXPECT_FALSE(fs::exists(data + "part0.zip"));
    EXPECT_EQ(filesNamed(p.dir.str(), ".bsy"), 0);
    // The failed call leaves a poll only when there was nothing; the list is there anyway.
    ASSERT_NO_FATAL_FAILURE(sessionDone(p.a, p.b));
    EXPECT_FALSE(fs::exists(p.a.out("flo")));
    // Every file arrived once: no partial copy and no duplicate name left in the inbound.
    const auto got = filesIn(*p.b.s.misc.Protected);
    std::multiset<std::string> contents;
    for (const auto& [name, content] : got)
        contents.insert(content);
    EXPECT_EQ(contents, expected) << p.b.utf8Log();
}

struct CountingActions : ActionRunner {
    std::atomic<int> runs{0};
    int doEventKey(int, bool, const SchedRecord&) override {
        ++runs;
        return 0;
    }
};

// A caller that types a HandShake text at the answering banner: the entry's action runs, and
// with RetryAfterExtern and the line still up the handshake starts again.
TEST(SessionDriver, HandShakeEntryAtTheBanner) {
    struct Case {
        const char* typed;
        bool retry;
        EmsiResult result;
        const char* logged;
        int actionRuns;
    } cases[] = {
        {"bbs please", true, EmsiResult::CarrierLost, "Связь прервалась", 1},
        {"bbs please", false, EmsiResult::HandShakeText, nullptr, 1},
        {"\x1b\x1b", true, EmsiResult::HandShakeText, "Звонил человек, BBS не доступна", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TempDir dir;
        TestNode n(dir / "n", NodeSetup{kB, kA, "Beta", std::nullopt, std::nullopt}, quickModem());
        n.s.external.HandShake.push_back(ActionPair{"bbs please", SchedRecord{}});
        if (!c.retry) n.s.flags2 &= static_cast<std::uint8_t>(~flag2::RetryAfterExtern);
        MemoryLine line;
        line.setPassWithoutCarrier(true); // the hang-up's "OK" below still arrives
        CountingActions actions;
        n.attach(line.a(), actions);
        auto answered =
            std::async(std::launch::async, [&] { return n.driver().runSession(nullptr); });
        auto waitLog = [&](const char* utf8) {
            for (int i = 0; i < 300 && n.utf8Log().find(utf8) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return n.utf8Log().find(utf8) != std::string::npos;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the banner is out
        line.b().write(reinterpret_cast<const std::uint8_t*>(c.typed), std::strlen(c.typed));
        EXPECT_TRUE(waitLog("Внешнее соединение")) << n.utf8Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        line.setCarrier(false); // the caller goes
        const char ok[] = "\r\nOK\r\n";
        line.b().write(reinterpret_cast<const std::uint8_t*>(ok), sizeof ok - 1);
        EXPECT_EQ(answered.get(), c.result) << n.utf8Log();
        if (c.logged) {
            EXPECT_NE(n.utf8Log().find(c.logged), std::string::npos) << n.utf8Log();
        }
        EXPECT_EQ(actions.runs.load(), c.actionRuns);
        n.detach();
    }
}

// A system with a Do action is not dialled: BeforeCall, Do and AfterCall run in that order and
// the busy flag is given back.
TEST(SessionDriver, DoActionReplacesTheDial) {
    TempDir dir;
    TestNode n(dir / "n", NodeSetup{kA, kB, "Alpha", std::nullopt, "127.0.0.1:1"}, quickModem());
    auto record = [](const char* text) {
        SchedRecord r;
        r.Action = SchedActionLog;
        r.Params = text;
        return r;
    };
    n.s.systems[0].BeforeCall = record("before");
    n.s.systems[0].Do = record("do");
    n.s.systems[0].AfterCall = record("after");
    n.flow = std::make_unique<MailFlow>(n.s, n.log, n.queueView, nullptr);
    struct Recording : ActionRunner {
        std::vector<std::string> ran;
        int doEventKey(int, bool, const SchedRecord& r) override {
            ran.push_back(r.Params.value_or(""));
            return 0;
        }
    } actions;
    MemoryLine line;
    n.attach(line.a(), actions);
    QueueEntry e = n.entryFor(kB);
    EXPECT_EQ(n.driver().sessionCall(e), SessionResult::NoConnection);
    EXPECT_EQ(actions.ran, (std::vector<std::string>{"before", "do", "after"}));
    EXPECT_EQ(n.utf8Log().find("Вызываю"), std::string::npos);
    EXPECT_FALSE(e.busyHeld);
    EXPECT_EQ(filesNamed(dir.str(), ".bsy"), 0);
    n.detach();
}

// A link planted at the predictable name of the session's ".inp" list is not written through.
TEST(SessionDriver, LinkPlantedAtTheInpNameIsNotWrittenThrough) {
    Pair p;
    queueMail(p.a, "from A");
    const std::string victim = p.dir / "victim";
    std::ofstream(victim) << "keep";
    for (TestNode* n : {&p.a, &p.b}) {
        fs::create_directories(fs::path(n->out("inp")).parent_path());
        fs::create_symlink(victim, n->out("inp"));
    }
    ASSERT_NO_FATAL_FAILURE(sessionDone(p.a, p.b));
    EXPECT_EQ(TempDir::readFile(victim), "keep");
    EXPECT_EQ(contentsIn(*p.b.s.misc.Protected).count("netmail from A"), 1u) << p.b.utf8Log();
}

// A node that answers but never completes the handshake (a binkp-only node: it takes the call,
// then hangs up) uses up an attempt as a busy line does, so MaxTry stops the calls.
TEST(SessionDriver, FailedHandshakeCountsAsAFailedAttempt) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const timeval bound{10, 0}; // the accept gives up when no call comes
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::thread binkp([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        const char frame[] = "\x80\x0e\x00OPT CRAM-MD5-x";
        if (::write(c, frame, sizeof frame - 1) < 0) {
        }
        // Past the virtual modem's wait for a refusal, then the hang-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(VirtualModem::kAnswerGraceMs + 500));
        ::close(c);
    });
    TempDir dir;
    ModemSettings m;
    m.Carrier = 10;
    m.DialPref = "ATD";
    m.HardFlow = false;
    m.Init = "ATZ|";
    m.OffHook = "v~^";
    const std::string phone = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    TestNode n(dir / "n", NodeSetup{kA, kB, "Alpha", std::nullopt, phone}, m);
    VirtualModem device("tcp:127.0.0.1:0");
    ASSERT_EQ(device.open(), 0);
    n.attach(device);
    QueueEntry e = n.entryFor(kB);
    const SessionResult rc = n.driver().sessionCall(e);
    binkp.join();
    ::close(listener);
    n.detach();
    EXPECT_NE(n.utf8Log().find("Сессия не состоялась"), std::string::npos) << n.utf8Log();
    TryRecord t;
    ASSERT_TRUE(parseTry(TempDir::readFile(n.out("try")), t)) << static_cast<int>(rc);
    EXPECT_EQ(t.connects, 0);
    EXPECT_EQ(t.failures, 1);
}

TEST(SessionDriver, EndLineCarriesTheCounts) {
    TransferStats s;
    s.filesReceived = 3;
    s.bytesReceived = 12000;
    s.filesSent = 1;
    s.bytesSent = 500;
    EXPECT_EQ(utf8FromCp866(SessionDriver::endLine("2:5020/2, ", 75, s)),
              "Конец, 2:5020/2, 01:15, 3/1, 12000/500");
    EXPECT_EQ(utf8FromCp866(SessionDriver::endLine("", 5, TransferStats{})),
              "Конец, 00:05, 0/0, 0/0");
}

TEST(SessionDriver, FlagsAndVariants) {
    TempDir dir;
    TestNode n(dir / "n", NodeSetup{kA, kB, "Alpha", std::nullopt, std::nullopt}, quickModem());
    MemoryLine line;
    n.attach(line.a());
    struct Detach {
        TestNode& n;
        ~Detach() { n.detach(); }
    } detach{n};
    // Outgoing sessions always announce NRQ or HRQ; incoming in ZMH announces HXT and HRQ.
    EXPECT_TRUE(n.driver().ourFlags(false) & (F::NRQ | F::HRQ));
    EXPECT_TRUE(n.driver().ourFlags(false) & F::PUA);
    EXPECT_FALSE(n.driver().ourFlags(true) & F::PUA);

    n.s.misc.ZMH = WorkTime("CM");
    n.s.freq.FREQ = 4;
    n.s.freq.Time = WorkTime("CM");
    n.attach(line.a());
    const std::uint32_t zmh = n.driver().ourFlags(true);
    EXPECT_TRUE(zmh & F::HXT);
    EXPECT_TRUE(zmh & F::HRQ);

    struct Case {
        std::uint32_t remote;
        bool hardFlow;
        int variant;
    } cases[] = {
        {F::ZMO, false, kZmodem},          {F::ZMO | F::ZAP, false, kZedZap},
        {F::DZA | F::ZAP, false, kZedZap}, {F::DZA | F::ZAP, true, kDirZap},
        {F::HYD | F::JAN, true, -1},       {0, false, -1},
    };
    for (const Case& c : cases) {
        ModemSettings m = quickModem();
        m.HardFlow = c.hardFlow;
        n.modemSettings = m;
        n.attach(line.a());
        EXPECT_EQ(n.driver().chooseVariant(c.remote), c.variant) << std::hex << c.remote;
    }
}

TEST(SessionDriver, NoCallOutsideCallTime) {
    TempDir dir;
    TestNode n(dir / "n", NodeSetup{kA, kB, "Alpha", std::nullopt, "127.0.0.1:1"}, quickModem());
    n.s.misc.CallTime = WorkTime(); // a window without a single open slot
    MemoryLine line;
    n.attach(line.a());
    QueueEntry e = n.entryFor(kB);
    EXPECT_EQ(n.driver().sessionCall(e), SessionResult::NotNow);
    n.detach();
    EXPECT_NE(n.utf8Log().find("!Сейчас звонить нельзя!"), std::string::npos);
    EXPECT_EQ(n.utf8Log().find("Вызываю"), std::string::npos);
    EXPECT_EQ(filesNamed(dir.str(), ".bsy"), 0);
}

} // namespace
} // namespace kolok

namespace kolok {
namespace {

// b serves the alias FILES (its pub/allfiles.lst) to password sessions, counting in its limits
// base; a has a request for it queued.
void requestFiles(TestNode& a, TestNode& b) {
    b.s.freq.FREQ = 2; // Protected
    b.s.freq.Time = WorkTime("CM");
    Alias alias;
    alias.name = "FILES";
    alias.path = b.path("pub/allfiles.lst");
    b.s.freq.aliases.push_back(alias);
    b.s.freq.BaseFile = b.path("Kolok!.Frq");
    fs::create_directories(b.path("pub"));
    std::ofstream(b.path("pub/allfiles.lst")) << "the list";
    fs::create_directories(fs::path(a.out("req")).parent_path());
    std::ofstream(a.out("req")) << "FILES\r\n";
}

// b's file request server, hooked into its sessions.
struct RequestService {
    explicit RequestService(TestNode& b)
        : reply(b.log, b.flow->outbound(), replyOptions(b.s)),
          server(b.log, b.flow->outbound(), reply, requestOptions(b.s)) {
        hooks.setServer(&server);
        b.hooks = &hooks;
    }
    ReplyWriter reply;
    RequestServer server;
    RequestHooks hooks;
};

// B serves file requests to password sessions only: A's request in a password session is
// answered in the same session with the file and the reply; the limits base counts it.
TEST(SessionDriver, ARequestInAPasswordSessionIsAnsweredInTheSameSession) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "inline");
        Pair p;
        requestFiles(p.a, p.b);
        if (!async) p.b.s.flags1 &= ~flag1::ASyncProcessor;

        const RequestService service(p.b);
        ASSERT_NO_FATAL_FAILURE(sessionDone(p.a, p.b));
        const auto got = filesIn(*p.a.s.misc.Protected);
        EXPECT_EQ(got.count("allfiles.lst") + got.count("Allfiles.Lst"), 1u) << p.a.utf8Log();
        bool reply_ = false;
        for (const auto& [name, content] : got)
            reply_ |= content.find("Reply to Your FREQ") != std::string::npos &&
                      content.find("FILES as:\r\nallfiles.lst") != std::string::npos;
        EXPECT_TRUE(reply_) << p.b.utf8Log();
        EXPECT_FALSE(fs::exists(p.a.out("req")));
        EXPECT_EQ(filesNamed(*p.b.s.misc.Protected, ".req"), 0);
        EXPECT_FALSE(fs::exists(p.b.out("rlo")));
        EXPECT_EQ(fs::file_size(p.b.path("Kolok!.Frq")), 40u);
        EXPECT_EQ(p.b.utf8Log().find("только для парольных"), std::string::npos);
        EXPECT_EQ(p.b.utf8Log().find("Запущен пpоцессоp запpосов") != std::string::npos, async);
    }
}

// The same mail as the EMSI session above, over binkp: the caller is set to call its peer
// with binkp, the answering side tells it from EMSI by the first byte.
struct BinkpPair {
    explicit BinkpPair(std::optional<std::string> aPassword = "SECRET",
                       std::optional<std::string> bPassword = "SECRET")
        : a(dir / "a", NodeSetup{kA, kB, "Alpha", aPassword, std::nullopt, true}, quickModem()),
          b(dir / "b", NodeSetup{kB, kA, "Beta", bPassword, std::nullopt}, quickModem()) {}
    TempDir dir;
    TestNode a, b;
};

TEST(SessionDriver, TwoMailersExchangeEverythingOverBinkp) {
    BinkpPair p;
    ASSERT_NO_FATAL_FAILURE(exchangeAll(p.a, p.b, p.dir));
    for (TestNode* n : {&p.a, &p.b}) {
        EXPECT_NE(n->utf8Log().find("Используем binkp для обмена"), std::string::npos);
        EXPECT_NE(n->utf8Log().find("Парольная сессия"), std::string::npos);
        EXPECT_EQ(n->log.text().find("SECRET"), std::string::npos);
    }
    EXPECT_NE(p.b.utf8Log().find("Мейлер: Kolok!"), std::string::npos);
    EXPECT_NE(p.a.utf8Log().find("Конец, 2:5020/2, "), std::string::npos);
}

// The transfer window as the operator sees it: what was drawn for each file (by direction and
// name) while it had the window, and the session area's last totals.
class RecordingView : public TransferView {
  public:
    struct Shown {
        long size = -1;
        std::vector<long> positions;
        bool ended = false; // "Конец, 100%" on line 2
    };
    void open() override {
        ++opened;
        open_ = true;
    }
    void close() override {
        ++closed;
        open_ = false;
    }
    bool isOpen() const override { return open_; }
    void state(const std::string& label, const std::string& text) override {
        drawnClosed |= !open_;
        label_ = utf8FromCp866(label);
        if (current_ && utf8FromCp866(text) == "Конец, 100%") current_->ended = true;
    }
    void file(const std::string& name, long size) override {
        drawnClosed |= !open_;
        current_ = &files[label_ + " " + name];
        current_->size = size;
    }
    void position(long pos, long) override {
        drawnClosed |= !open_;
        if (current_) current_->positions.push_back(pos);
    }
    void sessionTotals(bool receiving, int n, unsigned long bytes, long, long) override {
        (receiving ? received : sent) = {static_cast<unsigned long>(n), bytes};
    }
    int count(const std::string& label) const {
        return static_cast<int>(std::count_if(files.begin(), files.end(), [&](const auto& f) {
            return f.first.rfind(label + " ", 0) == 0;
        }));
    }

    std::map<std::string, Shown> files;
    int opened = 0, closed = 0;
    bool drawnClosed = false;
    std::pair<unsigned long, unsigned long> received{}, sent{}; // files, bytes

  private:
    bool open_ = false;
    std::string label_;
    Shown* current_ = nullptr;
};

int linesWith(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each file of a session, sent or received, opens with its start line and ends with its totals
// line in the log, and is drawn in the window of the batch: its size, the positions up to it,
// the end; the session area ends with the session's counts. Over binkp both directions move at
// once; the big file takes several data frames.
TEST(SessionDriver, EveryFileIsShownInTheWindowAndLoggedOnce) {
    for (bool binkp : {true, false}) {
        SCOPED_TRACE(binkp ? "binkp" : "EMSI");
        TempDir dir;
        TestNode a(dir / "a", NodeSetup{kA, kB, "Alpha", "SECRET", std::nullopt, binkp},
                   quickModem());
        TestNode b(dir / "b", NodeSetup{kB, kA, "Beta", "SECRET", std::nullopt}, quickModem());
        RecordingView viewA, viewB;
        a.progress = &viewA;
        b.progress = &viewB;
        for (TestNode* n : {&a, &b}) {
            const std::string big = n->path("data/big.bin");
            fs::create_directories(fs::path(big).parent_path());
            std::string content(100000, '\0');
            for (std::size_t i = 0; i < content.size(); ++i)
                content[i] = static_cast<char>(i * 7 + (n == &a));
            std::ofstream(big, std::ios::binary) << content;
            fs::create_directories(fs::path(n->out("flo")).parent_path());
            std::ofstream(n->out("flo")) << big << "\n";
            std::ofstream(n->out("out"), std::ios::binary) << "netmail";
        }
        MemoryLine line;
        auto [called, answered] = session(a, b, line);
        ASSERT_EQ(called, EmsiResult::Done) << a.utf8Log();
        ASSERT_EQ(answered, EmsiResult::Done) << b.utf8Log();
        for (auto [n, view] : {std::pair{&a, &viewA}, std::pair{&b, &viewB}}) {
            const std::string log = n->utf8Log();
            SCOPED_TRACE(log);
            const EndCounts e = endCounts(log);
            ASSERT_TRUE(e.found);
            EXPECT_EQ(e.filesIn, 2u);
            EXPECT_EQ(e.filesOut, 2u);
            EXPECT_EQ(linesWith(log, "Итого "), 4);
            EXPECT_EQ(linesWith(log, "окно уже открыто"), 0); // one window, opened once
            if (binkp) {
                EXPECT_EQ(linesWith(log, ", binkp, "), 4);
                EXPECT_EQ(linesWith(log, "Передача big.bin, binkp, 100000b"), 1);
                EXPECT_EQ(linesWith(log, "Прием big.bin, binkp, 100000b"), 1);
            }
            EXPECT_GE(view->opened, 1);
            EXPECT_EQ(view->closed, view->opened);
            EXPECT_FALSE(view->drawnClosed);
            EXPECT_EQ(view->count("Передача"), 2);
            EXPECT_EQ(view->count("Прием"), 2);
            EXPECT_EQ(view->received, std::pair(e.filesIn, e.bytesIn));
            EXPECT_EQ(view->sent, std::pair(e.filesOut, e.bytesOut));
            for (const auto& [name, shown] : view->files) {
                SCOPED_TRACE(name);
                ASSERT_FALSE(shown.positions.empty());
                EXPECT_TRUE(shown.ended);
                EXPECT_TRUE(std::is_sorted(shown.positions.begin(), shown.positions.end()));
                if (!binkp) continue; // Zmodem shows a block's start
                EXPECT_EQ(shown.positions.back(), shown.size);
                if (shown.size == 100000) {
                    EXPECT_GE(std::set(shown.positions.begin(), shown.positions.end()).size(), 4u);
                }
            }
        }
    }
}

// A wrong password: refused on the answering side with the cause named on both; nothing moves
// and the caller's mail stays for another session.
TEST(SessionDriver, WrongPasswordOverBinkpIsRefused) {
    BinkpPair p("WRONG", "SECRET");
    queueMail(p.a, "from A");
    queueMail(p.b, "from B");
    MemoryLine line;
    auto [called, answered] = session(p.a, p.b, line);
    EXPECT_NE(called, EmsiResult::Done);
    EXPECT_NE(answered, EmsiResult::Done);
    EXPECT_TRUE(filesIn(p.b.s.misc.InBound).empty());
    EXPECT_TRUE(filesIn(*p.b.s.misc.Protected).empty());
    EXPECT_TRUE(filesIn(*p.a.s.misc.Protected).empty());
    EXPECT_TRUE(fs::exists(p.a.out("out")));
    EXPECT_NE(p.b.utf8Log().find("binkp: неверный пароль, сессия отвергнута"), std::string::npos)
        << p.b.utf8Log();
    EXPECT_NE(p.a.utf8Log().find("сообщила об ошибке: Bad password"), std::string::npos)
        << p.a.utf8Log();
    EXPECT_NE(p.a.utf8Log().find("Сессия не состоялась"), std::string::npos);
    EXPECT_EQ(filesNamed(p.dir.str(), ".bsy"), 0);
    for (TestNode* n : {&p.a, &p.b}) {
        EXPECT_EQ(n->log.text().find("SECRET"), std::string::npos);
        EXPECT_EQ(n->log.text().find("WRONG"), std::string::npos);
    }
}

// The caller's request goes as a .req; the answering side takes all the caller sends, serves
// the request and sends the answer before its end of batch.
TEST(SessionDriver, ARequestOverBinkpIsAnsweredInTheSameSession) {
    BinkpPair p;
    requestFiles(p.a, p.b);
    const RequestService service(p.b);
    ASSERT_NO_FATAL_FAILURE(sessionDone(p.a, p.b));
    const auto got = filesIn(*p.a.s.misc.Protected);
    EXPECT_EQ(got.count("allfiles.lst") + got.count("Allfiles.Lst"), 1u) << p.a.utf8Log();
    EXPECT_FALSE(fs::exists(p.a.out("req"))) << p.a.utf8Log();
    EXPECT_FALSE(fs::exists(p.b.out("rlo")));
}

} // namespace
} // namespace kolok
