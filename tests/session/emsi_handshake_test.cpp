// Both ends of the handshake in one process, over the in-memory line, and one end against
// scripted peers that behave like other mailers.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "config/settings.h"
#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "mailflow/session_flags.h"
#include "platform/clock.h"
#include "session/emsi.h"
#include "session/emsi_settings.h"
#include "tests/support/tempdir.h"
#include "ui/session_view.h"

namespace kolok {
namespace {

using namespace std::chrono_literals;
using test::occurrences;
using test::RecordingLog;
using test::TestLine;
using test::TestPort;
using F = SessionFlags;

// Common options that tests copy and then adjust. Both the address and the system name show up in
// the peer's results, so the two sides of a pair need different ones for the checks to tell them
// apart.
EmsiOptions options(const FIDOAddress& own, const std::string& system) {
    EmsiOptions o;
    o.Address = {own};
    o.System = system;
    o.SysOp = "Test Sysop";
    o.Place = "Loopback";
    o.Phone = "-Unpublished-";
    o.Speed = "33600";
    o.Flags = "XA";
    o.WaitMailer = 5000;
    o.timings.retryMs = 20000; // the protocol's: no test below may wait it out
    o.specialDay = [] { return std::string(); };
    return o;
}

using TableSystems = test::TestSystems;

// One side: its log, view, systems and handshake object.
struct Side {
    // The log, view and systems are declared before emsi, so they exist when its constructor
    // receives them and are destroyed after it. Keep that order; the port comes from outside and
    // has to outlive the Side.
    Side(TestPort& port, EmsiOptions o) : emsi(port, log, view, systems, std::move(o)) {}
    RecordingLog log;
    SessionView view;
    TableSystems systems;
    Emsi emsi;
    HandshakeResult result;
    EmsiResult run(const QueueEntry* called, std::uint32_t flags) {
        return emsi.emsiHandshake(result, called, flags);
    }
};

const FIDOAddress kAnswerer(2, 5020, 2), kCaller(2, 5020, 1);

// Differs from the answering side's set by PUA alone, which the tests then look for in the packet
// record and in the flags the answerer took from the caller.
std::uint32_t callerFlags() {
    return F::ZMO | F::ZAP | F::XMA | F::FNC | F::NRQ | F::PUA;
}
std::uint32_t answererFlags() {
    return F::ZMO | F::ZAP | F::XMA | F::FNC | F::NRQ;
}

QueueEntry calledEntry(std::optional<std::string> password = std::nullopt) {
    // Static, so that it outlives the entries returned here.
    static NodePolicy policy;
    QueueEntry e{NodeConfig(kAnswerer, policy)};
    e.password = std::move(password);
    // This value travels in the caller's packet: AnswerAgainstCall expects the same 0x300 as
    // waitingMail on the answering side.
    e.normalMail = 0x300;
    e.normalFiles = 0x40;
    return e;
}

// The line is declared before the two sides because they are built on its ports: the answerer on
// a, the caller on b.
struct Pair {
    Pair(EmsiOptions a, EmsiOptions c) : answer(line.a, std::move(a)), call(line.b, std::move(c)) {}
    TestLine line;
    Side answer, call;
    std::optional<EmsiResult> answerRc, callRc; // none: not run
    void run(const QueueEntry& called) {
        // The answerer runs on a second thread and the caller on this one. f.get() joins them, so
        // results, logs and systems may be read without locking once run() has returned, but not
        // earlier.
        auto f =
            std::async(std::launch::async, [&] { return answer.run(nullptr, answererFlags()); });
        callRc = call.run(&called, callerFlags());
        answerRc = f.get();
    }
};

TEST(EmsiHandshake, AnswerAgainstCall) {
    test::TempDir dir;
    EmsiOptions a = options(kAnswerer, "Answerer"), c = options(kCaller, "Caller");
    a.EMSIDebug = c.EMSIDebug = true;
    // The test does not make the log subdirectory itself, yet the record is read back from it
    // below.
    a.EMSILog = dir / "log/emsi.log";
    c.EMSILog = dir / "emsi.log";
    Pair p(a, c);
    // The two sides spell the password in different case, and both must still end up with a
    // password session, so case may not matter in the comparison.
    p.answer.systems.configure(kCaller, "PaSsWoRd");
    p.call.systems.configure(kAnswerer, "password");
    std::uint64_t start = monotonicMs();
    p.run(calledEntry("password"));
    std::uint64_t took = monotonicMs() - start;
    ASSERT_EQ(p.answerRc, EmsiResult::Done) << p.answer.log.text();
    ASSERT_EQ(p.callRc, EmsiResult::Done) << p.call.log.text();
    EXPECT_LT(took, 2000u); // no 20-second retry was waited out

    const HandshakeResult& ar = p.answer.result;
    ASSERT_TRUE(ar.addresses);
    ASSERT_EQ(ar.addresses->size(), 1u);
    EXPECT_EQ((*ar.addresses)[0], kCaller);
    EXPECT_TRUE(p.answer.emsi.ident().passwordSession());
    EXPECT_EQ(ar.password, "PaSsWoRd");
    // The caller offered both ZMO and ZAP. The answerer keeps ZAP, and ZMO is gone even from the
    // flags recorded for the remote.
    EXPECT_EQ(ar.remoteFlags, F::ZAP | F::NRQ | F::XMA | F::FNC | F::PUA); // one protocol left
    EXPECT_EQ(ar.ourFlags & F::kTransfer, F::ZAP);
    EXPECT_FALSE(ar.ourFlags & F::HAT);
    EXPECT_EQ(p.answer.emsi.ident().remote().system, "Caller");
    EXPECT_EQ(p.answer.emsi.ident().remote().waitingMail, 0x300u);

    const HandshakeResult& cr = p.call.result;
    ASSERT_TRUE(cr.addresses);
    EXPECT_EQ((*cr.addresses)[0], kAnswerer);
    EXPECT_EQ(cr.remoteFlags & F::kTransfer, F::ZAP);
    EXPECT_EQ(p.call.emsi.ident().remote().name, "The Kolok!");
    EXPECT_TRUE(p.call.emsi.ident().passwordSession());
    // The called address's flag stays with the driver; nothing else was claimed.
    EXPECT_TRUE(p.call.systems.claimedNow().empty());
    EXPECT_EQ(p.answer.systems.claimedNow(), std::set<std::string>{"2:5020/1"});

    EXPECT_EQ(occurrences(p.line.b.sent(), "EMSI_NAK"), 0);
    EXPECT_EQ(occurrences(p.line.a.sent(), "EMSI_NAK"), 0);
    EXPECT_NE(p.line.a.sent().find("This system is MAIL ONLY. Please hangup."), std::string::npos);

    // Records of both packets on each side; no password anywhere in logs or records.
    std::string alog = test::TempDir::readFile(a.EMSILog),
                clog = test::TempDir::readFile(c.EMSILog);
    EXPECT_EQ(occurrences(alog, " From `EMSI_DAT"), 1);
    EXPECT_EQ(occurrences(alog, "   To `EMSI_DAT"), 1);
    // The caller did send a password, or the answerer would have no password session, but its
    // record shows the field as an empty {}.
    EXPECT_EQ(occurrences(clog, "{EMSI}{2:5020/1}{}{8N1,PUA}"), 1);
    for (const std::string& text : {alog, clog, p.answer.log.text(), p.call.log.text()}) {
        for (const char* secret : {"password", "PaSsWoRd", "PASSWORD"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_TRUE(p.answer.log.contains("EMSI: Фаза II/Пpием"_cp));
    EXPECT_TRUE(p.answer.log.contains("Парольная сессия"_cp));
}

// A caller presenting 5,000 addresses: the handshake completes with the first 100, and the
// answering side makes, claims and scans no more than those.
TEST(EmsiHandshake, AddressFloodIsCheap) {
    EmsiOptions c = options(kCaller, "Caller");
    // With the caller's own address this makes 5,000, all different: the node number is i itself,
    // and the net moves on every thousand, so the last one is 2:104/4999.
    for (int i = 1; i < 5000; ++i)
        c.Address.push_back(FIDOAddress(2, static_cast<std::uint16_t>(100 + i / 1000),
                                        static_cast<std::uint16_t>(i)));
    Pair p(options(kAnswerer, "Answerer"), c);
    p.run(calledEntry());
    ASSERT_EQ(p.answerRc, EmsiResult::Done) << p.answer.log.text();
    ASSERT_EQ(p.callRc, EmsiResult::Done) << p.call.log.text();
    ASSERT_TRUE(p.answer.result.addresses);
    EXPECT_EQ(p.answer.result.addresses->size(), kEmsiAddressLimit);
    EXPECT_EQ(p.answer.systems.made, kEmsiAddressLimit);
    EXPECT_EQ(p.answer.systems.scanned, kEmsiAddressLimit);
    // The list handed out still holds its claims; the receiver of the result gives them back by
    // dropping it.
    p.answer.emsi.ident().dropList(p.answer.result.addresses);
}

// Control bytes of a remote reach the packet record escaped, as in the main log.
TEST(EmsiHandshake, PacketRecordEscapesControlBytes) {
    test::TempDir dir;
    EmsiOptions o = options(kAnswerer, "Answerer");
    o.EMSILog = dir / "emsi.log";
    Pair p(o, options(kCaller, "Caller"));
    Buffer b;
    // The length is given because the text contains a NUL, at which a plain literal would end: 14
    // bytes up to the closing brace of {EMSI}, then 12 more, make 26.
    b.putString(std::string("EMSI_DAT{EMSI}{\x1b[31m\x07\x08\x7f\x00\r}", 26));
    p.answer.emsi.emsiLogPacket("From", 0, b);
    const std::string record = test::TempDir::readFile(o.EMSILog);
    // A control byte appears as ^ and the character 0x40 away, so 0x07 becomes ^G and 0x7f becomes
    // ^?. The CR before the last brace leaves no trace in the record.
    EXPECT_NE(record.find("From `EMSI_DAT{EMSI}{^[[31m^G^H^?^@}'\n"), std::string::npos) << record;
}

TEST(EmsiHandshake, WrongPasswordMakesUsHoldAll) {
    Pair p(options(kAnswerer, "Answerer"), options(kCaller, "Caller"));
    p.answer.systems.configure(kCaller, "right");
    p.run(calledEntry("wrong"));
    ASSERT_EQ(p.answerRc, EmsiResult::Done);
    ASSERT_EQ(p.callRc, EmsiResult::Done);
    // The list is present but empty, which differs from no list at all: the packet was understood,
    // and its one address went to the violations instead.
    EXPECT_TRUE(p.answer.result.addresses && p.answer.result.addresses->empty());
    ASSERT_TRUE(p.answer.emsi.ident().violations());
    EXPECT_EQ(p.answer.emsi.ident().violations()->size(), 1u);
    EXPECT_TRUE(p.answer.systems.claimedNow().empty()); // the violator's flag was released
    EXPECT_TRUE(p.answer.result.ourFlags & F::HAT);
    // The hold flag set by the answerer reaches the caller inside the answer packet, so both sides
    // know that nothing will be sent from there.
    EXPECT_TRUE(p.call.result.remoteFlags & F::HAT);
    EXPECT_TRUE(p.answer.log.contains("Пароль для AKA 2:5020/1 не верен"_cp));
    // PasswordAbort off: the session goes on to tell the violator; on: nothing is left.
    const auto& viol = p.answer.emsi.ident().violations();
    // The same empty list gives either outcome, depending on the last argument alone.
    EXPECT_EQ(identOutcome(p.answer.result.addresses, viol, false), IdentOutcome::TellViolator);
    EXPECT_EQ(identOutcome(p.answer.result.addresses, viol, true), IdentOutcome::NoAddresses);
    for (const auto* s : {&p.answer, &p.call})
        for (const char* secret : {"right", "wrong"})
            EXPECT_FALSE(s->log.contains(secret));
}

TEST(EmsiHandshake, DamagedDataIsNakedAndSentAgainAtOnce) {
    Pair p(options(kAnswerer, "Answerer"), options(kCaller, "Caller"));
    int dats = 0;
    p.line.ba->filter = [&](const std::string& s) { // the caller's first EMSI_DAT is damaged
        std::string out = s;
        // The mark and length field of a packet take 14 bytes, so byte 30 lies in the body. The
        // length stays true and the damage has to be found by the CRC. The counter goes up on the
        // repeat as well, which passes unchanged.
        if (s.find("**EMSI_DAT") != std::string::npos && dats++ == 0) out[30] ^= 0x01;
        return out;
    };
    std::uint64_t start = monotonicMs();
    p.run(calledEntry());
    EXPECT_EQ(p.answerRc, EmsiResult::Done);
    EXPECT_EQ(p.callRc, EmsiResult::Done);
    EXPECT_LT(monotonicMs() - start, 2000u);
    EXPECT_EQ(occurrences(p.line.a.sent(), "**EMSI_NAK"), 1);
    // One damaged sending and one repeat. A higher count would mean that the caller also repeated
    // for some reason other than the EMSI_NAK.
    EXPECT_EQ(dats, 2);
}

TEST(EmsiHandshake, SilentCallerEndsWithTimeOut) {
    TestLine line;
    EmsiOptions o = options(kAnswerer, "Answerer");
    o.WaitMailer = 300;
    ManualClock clock;
    // The handshake and the port must share one clock, or the waits of one would not agree with
    // the time seen by the other. The limits below are measured on this clock, not in real time.
    o.timings.clock = line.a.clock = &clock;
    Side s(line.a, o);
    const std::uint64_t start = clock.ms();
    EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::TimedOut);
    const std::uint64_t took = clock.ms() - start;
    EXPECT_GE(took, 300u);
    EXPECT_LT(took, 1500u);
    EXPECT_EQ(occurrences(line.a.sent(), "**EMSI_REQA77E\r"), 1);
}

TEST(EmsiHandshake, HandShakeTextsInPhaseOne) {
    // Index 0 stands for the double ESC, and the configured texts follow from 1. The second case
    // puts two other bytes in front, so a text must be recognised in the middle of the input too.
    const std::pair<std::string, int> cases[] = {{"\x1b\x1b", 0}, {"xxBBS\r", 1}};
    for (auto& [text, index] : cases) {
        TestLine line;
        EmsiOptions o = options(kAnswerer, "Answerer");
        o.HandShake = {"BBS\r"};
        Side s(line.a, o);
        line.a.inject(text);
        EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::HandShakeText);
        EXPECT_EQ(s.result.matchedPair, index);
    }
}

TEST(EmsiHandshake, SpecialDay) {
    TestLine line;
    EmsiOptions o = options(kAnswerer, "Answerer");
    o.specialDay = [] { return std::string("!Happy day"); };
    // A fixed seed, because the counts below depend on a random choice.
    o.seed = 7;
    Side s(line.a, o);
    line.a.inject("\x1b\x1b");
    EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::HandShakeText);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // greeting is the very first thing sent.
    EXPECT_EQ(line.a.sent().rfind("\r\n\n!Happy day\r\n\nThe Kolok!/", 0), 0u);
    int reversed = 0, plain = 0;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(s.emsi.emsiBuildDat(nullptr, std::nullopt, 0, 0, F::ZMO, 1000), EmsiResult::Done);
    }
    std::string sent = line.a.sent();
    // The exclamation mark in front of the greeting is shown to the caller above but is dropped
    // from the packet.
    EXPECT_EQ(occurrences(sent, "{YooHoo!}{[Happy day]}"), 400);
    // The braces keep the name in the opening text, which is followed by a slash, out of these
    // counts.
    reversed = occurrences(sent, "{!koloK ehT}");
    plain = occurrences(sent, "{The Kolok!}");
    EXPECT_EQ(reversed + plain, 400);
    // One in four of 400 is 100, with a standard deviation of about 9, so the limits lie more than
    // four deviations away on both sides.
    EXPECT_GT(reversed, 60); // about one in four
    EXPECT_LT(reversed, 140);
}

TEST(EmsiHandshake, HumanCallerLine) {
    struct Case {
        HumanCaller h;
        std::uint32_t speed;
        const char* line;
        bool allowed;
    };
    // The third case is allowed by the callback but refused for its speed, 2400 against a MinBaud
    // of 9600, so both conditions have to hold.
    const Case cases[] = {
        {HumanCaller::MailOnly, 33600, "This system is MAIL ONLY. Please hangup.", false},
        {HumanCaller::NotNow, 33600, "Only MAIL processing at this time. Please call later.",
         false},
        {HumanCaller::Allowed, 2400, "Sorry, your modem too slow for access to BBS. Please hangup.",
         false},
        {HumanCaller::Allowed, 33600,
         "Human caller alowed. Please press ESC twice for access to BBS.", true},
    };
    for (const Case& c : cases) {
        TestLine line;
        EmsiOptions o = options(kAnswerer, "Answerer");
        o.humanCaller = [&] { return c.h; };
        o.MinBaud = 9600;
        // The speed is read from the port, so it is set before the handshake starts.
        line.a.speed = c.speed;
        Side s(line.a, o);
        line.a.inject("\x1b\x1b");
        EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::HandShakeText);
        EXPECT_NE(line.a.sent().find(std::string("2:5020/2, Answerer, Test Sysop\r\n\n") + c.line +
                                     "\r\n\n"),
                  std::string::npos)
            << c.line;
        EXPECT_EQ(s.emsi.humanCallerAllowed(), c.allowed);
    }
}

// A peer driven by what it receives: reacts to texts with answers.
class Script {
  public:
    explicit Script(TestPort& port) : port_(port) {}
    // Waits (bounded) until the received bytes hold text n times.
    bool waitFor(const std::string& text, int n = 1, std::chrono::milliseconds limit = 3000ms) {
        // The received bytes are kept over all calls, so n counts from the start of the session
        // and not from the previous wait. Reading stops at the match; what follows it stays in the
        // port and is missing from got() until a later call.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int c = port_.getByte();
            if (c >= 0) got_ += static_cast<char>(c);
            if (occurrences(got_, text) >= n) return true;
        }
        return false;
    }
    // Sends in small pieces, as a peer writing byte groups does.
    void send(const std::string& s, std::size_t piece = 7) {
        // With the default of 7, a control packet of 15 bytes such as **EMSI_INQC816 with its CR
        // arrives as 7, 7 and 1, so the receiver has to put it together across blocks.
        for (std::size_t i = 0; i < s.size(); i += piece) {
            std::string part = s.substr(i, piece);
            // The result is dropped on purpose: a peer whose line has failed shows up through its
            // next wait running out.
            static_cast<void>(port_.sendBlock(1000, part.size(),
                                              reinterpret_cast<const std::uint8_t*>(part.data())));
            std::this_thread::sleep_for(1ms);
        }
    }
    // Waits until the n-th EMSI_DAT has come in whole (up to its CR).
    bool waitDat(int n) {
        if (!waitFor("**EMSI_DAT", n)) return false;
        std::size_t at = 0;
        // Each search starts one byte after the previous mark, so at ends on the n-th. waitFor has
        // already made sure that there are that many.
        for (int i = 0; i < n; ++i)
            at = got_.find("**EMSI_DAT", i ? at + 1 : 0);
        // A new limit of three seconds for the rest of the packet, on top of the time spent
        // waiting for its mark.
        auto end = std::chrono::steady_clock::now() + 3000ms;
        while (got_.find('\r', at) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            int c = port_.getByte();
            if (c >= 0) got_ += static_cast<char>(c);
        }
        return true;
    }
    const std::string& got() const { return got_; }

  private:
    TestPort& port_;
    std::string got_;
};

const std::string kReq = "**EMSI_REQA77E\r\x11", kAck = "**EMSI_ACKA490\r\x11",
                  kNak = "**EMSI_NAKEEC3\r\x11";
// A caller's packet of the kind the peer sends (CRC computed here).
std::string peerDat(const std::string& address, const std::string& link) {
    // The password field is left empty, so sessions with this peer run without one. EII and the
    // RH1 that tests pass as link code are there to be unknown to us.
    std::string body = "{EMSI}{" + address + "}{}{" + link +
                       "}{ZAP,ZMO,XMA,EII}{FE}{ifcico}{2.14-tx8.10}{Thu Mar 23 09:30:41 2023}"
                       "{TRX#}{[6B2A4E10]}{TZUTC}{[+0000]}{IDENT}{[peer][Loopback][Test Sysop]"
                       "[-Unpublished-][115200][XA,IFC]}";
    char len[8];
    std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(body.size()));
    std::string text = std::string("EMSI_DAT") + len + body;
    // The CRC covers the text from EMSI_DAT through the length field and the body; the two
    // asterisks in front are not part of it.
    return "**" + text + emsiCrcText(text) + "\r\x11";
}

TEST(EmsiHandshake, PeerQuirksWhenItCalls) {
    TestLine line;
    Side s(line.a, options(kAnswerer, "Answerer"));
    Script peer(line.b);
    // The peer gives up with false at the first step that doesn't come, so f.get() tells a stalled
    // dialogue from a wrong result.
    auto f = std::async(std::launch::async, [&] {
        peer.send("\r");
        if (!peer.waitFor("**EMSI_REQA77E\r")) return false;
        // Two INQs and the EMSI_DAT without waiting.
        peer.send("\r**EMSI_INQC816\r**EMSI_INQC816\r\x11" +
                  peerDat("2:5020/1@fidonet", "RH1,PUA"));
        // The answerer receives first and sends its own packet second, so the peer waits for both
        // acknowledgements before it looks for our EMSI_DAT.
        if (!peer.waitFor("**EMSI_ACKA490\r", 2)) return false;
        if (!peer.waitDat(1)) return false;
        // The text after the acknowledgements already belongs to the file transfer; it arrives
        // together with them and must not upset the end of the handshake.
        peer.send(kAck + kAck + "rz\r");
        return true;
    });
    std::uint64_t start = monotonicMs();
    EmsiResult rc = s.run(nullptr, answererFlags());
    EXPECT_TRUE(f.get());
    EXPECT_EQ(rc, EmsiResult::Done) << s.log.text();
    EXPECT_LT(monotonicMs() - start, 2000u);
    EXPECT_EQ(occurrences(peer.got(), "EMSI_NAK"), 0);
    ASSERT_TRUE(s.result.addresses);
    EXPECT_EQ((*s.result.addresses)[0], kCaller);
    EXPECT_EQ((*s.result.addresses)[0].domain, "fidonet");
    EXPECT_TRUE(s.log.contains("Незнакомый флаг `RH1' игнорируется"_cp));
    EXPECT_TRUE(s.log.contains("Незнакомый протокол `EII' игнорируется"_cp));
    EXPECT_EQ(s.result.remoteFlags & F::kTransfer, F::ZAP);
}

TEST(EmsiHandshake, PeerQuirksWhenWeCall) {
    TestLine line;
    Side s(line.b, options(kCaller, "Caller"));
    Script peer(line.a);
    auto f = std::async(std::launch::async, [&] {
        if (!peer.waitFor("\r")) return false;
        // The request comes twice with a banner in between, so the caller has to find control
        // packets among ordinary text.
        peer.send("**EMSI_REQA77E\r\x11\r\rAddress: 2:5020/2@fidonet using ifcico\r" + kReq);
        if (!peer.waitDat(1)) return false;
        peer.send(kReq + kReq + kNak); // it was not ready for the first one
        if (!peer.waitDat(2)) return false;
        // The peer's own packet follows its acknowledgements in the same stream, so the caller
        // must be ready to receive as soon as its sending is done.
        peer.send(kAck + kAck + peerDat("2:5020/2@fidonet", "RH1"));
        return peer.waitFor("**EMSI_ACKA490\r", 2);
    });
    QueueEntry called = calledEntry();
    std::uint64_t start = monotonicMs();
    EmsiResult rc = s.run(&called, callerFlags());
    EXPECT_TRUE(f.get());
    EXPECT_EQ(rc, EmsiResult::Done) << s.log.text();
    EXPECT_LT(monotonicMs() - start, 2000u); // the NAK was answered at once
    EXPECT_EQ(occurrences(peer.got(), "EMSI_NAK"), 0);
    // Two EMSI_REQ and one EMSI_NAK came after the first sending, and together they may cause one
    // repeat, not three.
    EXPECT_EQ(occurrences(peer.got(), "**EMSI_DAT"), 2);
    ASSERT_TRUE(s.result.addresses);
    EXPECT_EQ((*s.result.addresses)[0], kAnswerer);
}

TEST(EmsiHandshake, SendingGivesUpAfterTheSeventh) {
    TestLine line;
    EmsiOptions o = options(kCaller, "Caller");
    o.timings.retryMs = 40;
    ManualClock clock;
    o.timings.clock = line.b.clock = &clock;
    Side s(line.b, o);
    line.b.inject(kReq); // phase I ends at once, then nobody answers
    QueueEntry called = calledEntry();
    const std::uint64_t start = clock.ms();
    EXPECT_EQ(s.run(&called, callerFlags()), EmsiResult::TimedOut);
    const std::uint64_t took = clock.ms() - start;
    EXPECT_EQ(occurrences(line.b.sent(), "**EMSI_DAT"), 7);
    // With 40 ms between sendings this is 240 ms; the upper limit of 780 ms leaves 500 ms over
    // seven full waits.
    EXPECT_GE(took, 6 * 40u); // six waits between seven sendings, none after the last
    EXPECT_LT(took, 7 * 40u + 500);
}

TEST(EmsiHandshake, HeartbeatKeepsTheReceiverWaiting) {
    TestLine line;
    EmsiOptions o = options(kAnswerer, "Answerer");
    o.timings.retryMs = 500; // heartbeats come five times as often
    // Three retry times long, so a receiver that ignored the heartbeat would have time to send an
    // EMSI_NAK before giving up.
    o.WaitMailer = 1500;
    Side s(line.a, o);
    Script peer(line.b);
    std::atomic<bool> stop{false};
    auto f = std::async(std::launch::async, [&] {
        peer.waitFor("**EMSI_REQA77E\r");
        peer.send("**EMSI_INQC816\r");
        while (!stop) { // a heartbeat well within each retry time
            // A piece of 15 bytes is the whole packet with its CR, so a heartbeat is not split.
            peer.send("**EMSI_HBTEAEE\r", 15);
            std::this_thread::sleep_for(100ms);
        }
    });
    // The heartbeat holds back the repeated requests but does not extend the overall limit: the
    // handshake still ends by time-out while heartbeats keep coming.
    EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::TimedOut);
    // The peer's loop ends on this flag alone, so it must be set before f.get(), which would
    // otherwise wait forever.
    stop = true;
    f.get();
    EXPECT_EQ(occurrences(line.a.sent(), "EMSI_NAK"), 0);
    // Without the heartbeat the receiver asks again after each retry time.
    TestLine quiet;
    ManualClock clock;
    o.timings.clock = quiet.a.clock = &clock;
    Side q(quiet.a, o);
    quiet.a.inject("**EMSI_INQC816\r");
    EXPECT_EQ(q.run(nullptr, answererFlags()), EmsiResult::TimedOut);
    EXPECT_GE(occurrences(quiet.a.sent(), "EMSI_NAK"), 2);
}

TEST(EmsiHandshake, FailedSendsLogTheLinesNumber) {
    // The debug lines show a failed send as before: 1 time-out, 3 carrier lost.
    struct FailingPort : test::TestPort {
        using TestPort::TestPort;
        SendResult result = SendResult::Sent;
        // Reports the chosen result without passing anything on, so both ways of sending can be
        // checked for the same failure.
        SendResult sendBlock(std::uint32_t, std::size_t, const std::uint8_t*) override {
            return result;
        }
    };
    const struct {
        SendResult sent;
        EmsiResult result;
        const char* number;
    } cases[] = {
        {SendResult::TimedOut, EmsiResult::TimedOut, " - 1"},
        {SendResult::CarrierLost, EmsiResult::CarrierLost, " - 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        TestLine line;
        FailingPort port(line.ba, line.ab, line.state);
        port.result = c.sent;
        RecordingLog log;
        SessionView view;
        TableSystems systems;
        EmsiOptions o = options(kAnswerer, "Answerer");
        o.EMSIDebug = true;
        Emsi e(port, log, view, systems, o);
        EXPECT_EQ(e.emsiSendPacket(1000, EMSI_REQ), c.result);
        EXPECT_TRUE(
            log.contains("EMSI: Hе смогли послать "_cp + emsiControlPacket(EMSI_REQ) + c.number))
            << log.text();
        // Building the packet also sends it, so the line's failure comes back from here too, with
        // a log line of its own.
        EXPECT_EQ(e.emsiBuildDat(nullptr, std::nullopt, 0, 0, F::ZMO, 1000), c.result);
        EXPECT_TRUE(log.contains(std::string("EMSI: EMSI_DAT не послан"_cp) + c.number))
            << log.text();
    }
}

TEST(EmsiHandshake, CarrierLossAndOperatorAbort) {
    {
        TestLine line;
        Side s(line.a, options(kAnswerer, "Answerer"));
        auto drop = std::async(std::launch::async, [&] {
            // Gives the handshake time to get into its waiting, so that the loss is met there and
            // not before it starts.
            std::this_thread::sleep_for(50ms);
            line.a.dropCarrier();
        });
        EXPECT_EQ(s.run(nullptr, answererFlags()), EmsiResult::CarrierLost);
    }
    {
        struct AbortingView : SessionView {
            int calls = 0;
            std::vector<unsigned> shown;
            void countdown(unsigned s) override { shown.push_back(s); }
            int checkAbortKey() override { return ++calls == 20 ? 27 : 0; }
        } view;
        TestLine line;
        RecordingLog log;
        test::TestSystems systems;
        bool hungUp = false;
        Emsi e(line.a, log, view, systems, options(kAnswerer, "Answerer"), [&] { hungUp = true; });
        HandshakeResult r;
        // An abort by the operator has no result of its own: it comes back as a lost carrier,
        // after the hang-up callback has run.
        EXPECT_EQ(e.emsiHandshake(r, nullptr, answererFlags()), EmsiResult::CarrierLost);
        EXPECT_TRUE(hungUp);
        ASSERT_FALSE(view.shown.empty());
        EXPECT_GE(view.shown.front(), 4u); // 5000 ms: whole seconds left
        EXPECT_LE(view.shown.front(), 5u);
    }
}

// A packet of any body with a correct length field and CRC.
std::string datOf(const std::string& body) {
    // The mask keeps the length to four hex digits, which with the closing NUL fit the buffer.
    char len[8];
    std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(body.size() & 0xFFFF));
    std::string text = std::string("EMSI_DAT") + len + body;
    return "**" + text + emsiCrcText(text) + "\r";
}

TEST(EmsiHandshake, BadInputFromACaller) {
    std::string noise;
    // 37 is odd, so its multiples run through all 256 byte values before repeating; 3000 steps
    // bring each value at least 11 times, CR and asterisk included.
    for (int i = 0; i < 3000; ++i)
        noise += static_cast<char>((i * 37) & 0xFF);
    // The largest length the field can state, 65535 bytes of body, and four more where the CRC
    // belongs. Those four are not hex digits, so the packet has to be refused.
    std::string huge = "**EMSI_DATFFFF" + std::string(0xFFFF + 4, '\x80');
    // The heading takes 14 bytes, so the NULs land inside the body. They replace four bytes, which
    // leaves the total length as announced.
    huge.replace(20, 4, std::string(4, '\0'));
    struct Case {
        const char* name;
        std::string first; // sent after our EMSI_REQ of phase II
        int naks;          // EMSI_NAK we answer before the good packet is sent
        bool accepted;     // the remote's addresses were taken
    };
    // The first three are whole packets with a correct CRC: they are not refused by EMSI_NAK, but
    // yield no addresses, and the session completes on hold. The other three are broken on the
    // line, so a good packet afterwards still counts.
    const Case cases[] = {
        {"missing items", datOf("{EMSI}{2:5020/1}{}{8N1}"), 0, false},
        {"no {EMSI}{", datOf("{EMSX}{2:5020/1}{}" + std::string("{8N1}{ZAP}{FE}{a}{b}{c}")), 0,
         false},
        {"bad address only", datOf("{EMSI}{junk}{}{8N1}{ZAP}{FE}{a}{b}{c}"), 0, false},
        {"overlong, 8-bit, NULs", huge, 1, true},
        {"length not hex", "**EMSI_DAT00G1{EMSI}", 1, true},
        {"garbage between packets", noise + std::string(5, '\0') + "\x11\r", 0, true},
    };
    for (const Case& c : cases) {
        TestLine line;
        EmsiOptions o = options(kAnswerer, "Answerer");
        // Long enough that the receiver does not ask again by itself while the peer is sending,
        // which would spoil the exact EMSI_NAK counts.
        o.timings.retryMs = 2000;
        Side s(line.a, o);
        Script peer(line.b);
        const std::string good = peerDat("2:5020/1", "PUA");
        auto f = std::async(std::launch::async, [&] {
            if (!peer.waitFor("**EMSI_REQA77E\r")) return false;
            peer.send("**EMSI_INQC816\r");
            if (!peer.waitFor("**EMSI_REQA77E\r", 2)) return false;
            // Large pieces because send() sleeps after each one: the overlong packet goes out in
            // 17 pieces, where the default size would need more than 9,000.
            peer.send(c.first, 4096);
            if (c.naks && !peer.waitFor("**EMSI_NAKEEC3\r", c.naks)) return false;
            // Not sent after the first three cases, where the bad packet has already ended our
            // receiving and we go on to send.
            if (c.accepted) peer.send(good);
            if (!peer.waitDat(1)) return false;
            peer.send(kAck + kAck);
            return true;
        });
        EmsiResult rc = s.run(nullptr, answererFlags());
        EXPECT_TRUE(f.get()) << c.name;
        EXPECT_EQ(rc, EmsiResult::Done) << c.name << "\n" << s.log.text();
        EXPECT_EQ(occurrences(peer.got(), "EMSI_NAK"), c.naks) << c.name;
        // A missing list and an empty one both count as not accepted here.
        EXPECT_EQ(s.result.addresses && !s.result.addresses->empty(), c.accepted) << c.name;
        EXPECT_EQ((s.result.ourFlags & F::HAT) != 0, !c.accepted) << c.name;
        EXPECT_EQ(s.systems.claimedNow().size(), c.accepted ? 1u : 0u) << c.name;
        // The claim on an accepted address lasts past the handshake and ends when the list is
        // dropped; with nothing accepted the call must do no harm.
        s.emsi.ident().dropList(s.result.addresses);
        EXPECT_TRUE(s.systems.claimedNow().empty());
    }
}

TEST(EmsiHandshake, CalledSystemMissingFromTheAnswer) {
    Pair p(options(kAnswerer, "Answerer"), options(kCaller, "Caller"));
    p.call.systems.heldElsewhere.clear();
    static NodePolicy policy;
    QueueEntry called{NodeConfig(FIDOAddress(2, 5020, 9), policy)};
    p.run(called);
    EXPECT_EQ(p.callRc, EmsiResult::Done);
    // No list at all, though the remote did present an address: without the called system among
    // them the whole answer is given up, and the handshake itself still ends as Done.
    EXPECT_FALSE(p.call.result.addresses);
    EXPECT_TRUE(p.call.log.contains("Странно! Адреса 2:5020/9 нет в списке AKA"_cp));
    EXPECT_TRUE(p.call.systems.claimedNow().empty()); // 2:5020/2 was claimed and released
}

TEST(EmsiHandshake, PresentedAddressesOfTheRemotesSection) {
    Pair p(options(kAnswerer, "Answerer"), options(kCaller, "Caller"));
    // For this caller the answerer presents these two addresses in place of its own 2:5020/2,
    // which is the one the caller asked for.
    p.answer.systems.configure(kCaller, std::nullopt,
                               {FIDOAddress(2, 5020, 22), FIDOAddress(2, 5020, 23)});
    p.answer.systems.scanMail = 0x55;
    p.run(calledEntry());
    ASSERT_EQ(p.callRc, EmsiResult::Done);
    EXPECT_FALSE(p.call.result.addresses); // neither is the called 2:5020/2
    EXPECT_TRUE(p.call.log.contains("Странно! Адреса 2:5020/2 нет в списке AKA"_cp));
    EXPECT_TRUE(p.answer.log.contains("Подставляем АКА 2:5020/22,2:5020/23"_cp));
    // The rest of the remote's data stays available although its addresses were refused.
    EXPECT_EQ(p.call.emsi.ident().remote().waitingMail, 0x55u);
}

TEST(EmsiHandshake, PacketLogThatCannotBeOpened) {
    test::TempDir dir;
    // A plain file stands where the path of the log needs a directory, so opening it fails
    // whatever rights the test runs with.
    dir.write("file", "");
    EmsiOptions a = options(kAnswerer, "Answerer");
    a.EMSILog = dir / "file/emsi.log";
    Pair p(a, options(kCaller, "Caller"));
    p.run(calledEntry());
    EXPECT_EQ(p.answerRc, EmsiResult::Done);
    EXPECT_EQ(p.callRc, EmsiResult::Done);
    // One packet is received and one is sent, and a failed record neither stops the session nor
    // silences the next message.
    EXPECT_EQ(p.answer.log.count("Невозможно открыть `"_cp + a.EMSILog), 2); // once per packet
}

TEST(EmsiHandshake, OptionsFromTheConfiguration) {
    Settings s;
    s.emsi.Address = {kAnswerer, FIDOAddress(2, 5020, 20)};
    s.emsi.System = "Sys";
    s.misc.WaitMailer = 60000;
    s.misc.EMSILog = "emsi.log";
    s.flags1 |= flag1::EMSIDebug;
    // Only the text of the pair goes into the options; its action is not part of them.
    s.external.HandShake.push_back(ActionPair{"BBS\r", {}});
    s.external.MinBaud = 2400;
    EmsiOptions o = emsiOptions(s);
    EXPECT_EQ(o.Address.size(), 2u);
    EXPECT_EQ(o.System, "Sys");
    // Not set above, so this is the default of the settings.
    EXPECT_EQ(o.SysOp, "SysOp");
    EXPECT_EQ(o.WaitMailer, 60000u);
    EXPECT_TRUE(o.EMSIDebug);
    EXPECT_EQ(o.EMSILog, "emsi.log");
    EXPECT_EQ(o.HandShake, std::vector<std::string>{"BBS\r"});
    EXPECT_FALSE(o.humanCaller); // no RunBBS: mail only
    // The BBS command, its flag and its working hours are set together here, and with all three
    // the callback must be present.
    s.external.RunBBS.emplace();
    s.flags2 |= flag2::BBS;
    s.external.Time = WorkTime("00:00-23:59");
    EmsiOptions b = emsiOptions(s);
    ASSERT_TRUE(b.humanCaller);
    EXPECT_EQ(b.MinBaud, 2400u);
}

} // namespace
} // namespace kolok
