// Both ends of a binkp session in one process over the in-memory line: the handshake with
// CRAM-MD5 and its refusals, files both ways, a line cut in the middle of a file and the next
// session resuming it, and one end against scripted frames.
#include "session/binkp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/tempdir.h"
#include "ui/session_view.h"

namespace kolok {
namespace {

namespace fs = std::filesystem;
using binkp::Command;
using test::randomBytes;
using test::RecordingLog;
using test::TempDir;
using test::TestLine;
using test::TestPort;

const FIDOAddress kAnswerer(2, 5020, 2), kCaller(2, 5020, 1);

BinkpOptions binkpOptions(const FIDOAddress& own, const Clock& clock) {
    BinkpOptions o;
    o.Address = {own};
    o.System = "System " + own.text();
    o.SysOp = "Sysop";
    o.Place = "Loopback";
    o.WaitMailer = 5000;
    o.idleMs = 5000;
    o.blockSize = 4096;
    o.clock = &clock;
    return o;
}

IdentOptions identOptions(const FIDOAddress& own) {
    IdentOptions i;
    i.mainAddress = own;
    i.ownAddresses = {own};
    return i;
}

// One end: identification, resume base, sink and the session.
struct Peer {
    Peer(TestPort& port, const FIDOAddress& own, const std::string& dir,
         const Clock& clock = systemClock(), std::function<void(BinkpOptions&)> tune = {})
        : ident(log, view, systems, identOptions(own)), resume(log, zmodem), sink(log),
          binkp(port, log, ident, tuned(binkpOptions(own, clock), tune)), inbound(dir + "/in/") {
        fs::create_directories(inbound);
    }
    static BinkpOptions tuned(BinkpOptions o, const std::function<void(BinkpOptions&)>& tune) {
        if (tune) tune(o);
        return o;
    }

    BinkpResult handshake(const QueueEntry* called) { return binkp.handshake(result, called, 0); }
    // The whole session: the handshake, then the files out, the remote's in, the end.
    BinkpResult session(const QueueEntry* called, const std::vector<std::string>& files = {}) {
        const BinkpResult rc = handshake(called);
        if (rc != BinkpResult::Done) return rc;
        binkp.beginTransfers(BinkpInbound{inbound, nullptr, false}, resume, sink, stats);
        for (const std::string& f : files) {
            const FileSendResult r = binkp.sendFile(f, fs::path(f).filename().string());
            results.push_back(r);
            if (r == FileSendResult::Failed) break;
        }
        finished = !binkp.failed() && binkp.finish();
        binkp.endTransfers();
        ident.dropList(result.addresses);
        return rc;
    }
    bool logged(const std::string& utf8) const {
        return utf8FromCp866(log.text()).find(utf8) != std::string::npos;
    }

    RecordingLog log;
    SessionView view;
    test::TestSystems systems;
    ZmodemOptions zmodem;
    EmsiIdent ident;
    ResumeBase resume;
    WriteBehindSink sink;
    TransferStats stats;
    Binkp binkp;
    HandshakeResult result;
    std::string inbound;
    std::vector<FileSendResult> results;
    bool finished = false;
};

// The two ends on one line, the answering one on its own thread.
struct Pair {
    explicit Pair(const std::string& dir, std::function<void(BinkpOptions&)> tune = {})
        : answerer(line.b, kAnswerer, dir + "/b", systemClock(), tune),
          caller(line.a, kCaller, dir + "/a", systemClock(), tune) {}
    // The caller's entry for the answerer, with the password it knows.
    QueueEntry called(std::optional<std::string> password = std::nullopt) {
        caller.systems.configure(kAnswerer, std::move(password));
        return caller.systems.makeEntry(kAnswerer);
    }
    std::pair<BinkpResult, BinkpResult> run(const QueueEntry& entry,
                                            const std::vector<std::string>& callerFiles = {},
                                            const std::vector<std::string>& answererFiles = {}) {
        auto a = std::async(std::launch::async, [&] {
            const BinkpResult rc = answerer.session(nullptr, answererFiles);
            line.b.dropCarrier(); // the answering side hangs up once it is through
            return rc;
        });
        const BinkpResult c = caller.session(&entry, callerFiles);
        line.a.dropCarrier();
        return {c, a.get()};
    }
    TestLine line;
    Peer answerer, caller;
};

std::string frames(std::initializer_list<std::pair<Command, std::string>> list) {
    std::string s;
    for (const auto& [c, args] : list)
        s += binkp::commandFrame(c, args);
    return s;
}

// The header of a data frame of `length` bytes.
std::string dataHead(std::size_t length) {
    std::uint8_t h[2];
    binkp::dataHeader(length, h);
    return std::string(reinterpret_cast<char*>(h), 2);
}

// An answering end whose caller is scripted on `port`: the handshake, then the transfers begun.
BinkpResult beginScripted(Peer& answerer, TestPort& port,
                          TransferView& view = headlessTransferView()) {
    port.inject(frames({{Command::Adr, "2:5020/1"}, {Command::Pwd, "-"}}));
    const BinkpResult rc = answerer.handshake(nullptr);
    if (rc == BinkpResult::Done)
        answerer.binkp.beginTransfers(BinkpInbound{answerer.inbound, nullptr, false},
                                      answerer.resume, answerer.sink, answerer.stats, view);
    return rc;
}

TEST(BinkpHandshake, CramPasswordSessionBothSides) {
    TempDir dir;
    Pair p(dir.str());
    p.answerer.systems.configure(kCaller, "SECRET");
    const QueueEntry entry = p.called("SECRET");
    const auto [c, a] = p.run(entry);
    EXPECT_EQ(c, BinkpResult::Done) << p.caller.log.text();
    EXPECT_EQ(a, BinkpResult::Done) << p.answerer.log.text();
    EXPECT_TRUE(p.caller.finished);
    EXPECT_TRUE(p.answerer.finished);
    EXPECT_TRUE(p.answerer.ident.passwordSession());
    EXPECT_TRUE(p.caller.ident.passwordSession());
    // The password itself never crosses the line: only its digest.
    const std::string wire = p.line.a.sent();
    EXPECT_EQ(wire.find("SECRET"), std::string::npos);
    EXPECT_NE(wire.find("CRAM-MD5-"), std::string::npos);
    // The remote's identification in the session lines.
    EXPECT_TRUE(p.answerer.logged("Сессия с 2:5020/1")) << p.answerer.log.text();
    EXPECT_TRUE(p.answerer.logged("Система: System 2:5020/1"));
    EXPECT_TRUE(p.caller.logged("Мейлер: Kolok!"));
    EXPECT_TRUE(p.caller.logged("Парольная сессия"));
}

TEST(BinkpHandshake, RefusalsNameTheirCause) {
    struct Case {
        const char* what;
        std::optional<std::string> answererHas, callerSends;
        bool answererHoldsCaller; // busy on another line there
        bool callerIsOwn;         // the caller presents the answerer's own address
        const char* answererLog;
        const char* callerLog;
    };
    const Case cases[] = {
        {"wrong password", "Secret", "Wrong", false, false, "неверный пароль",
         "сообщила об ошибке: Bad password"},
        {"no password", "Secret", std::nullopt, false, false, "не назвала пароля",
         "сообщила об ошибке: Bad password"},
        {"busy", std::nullopt, std::nullopt, true, false, "заняты другой линией",
         "занята: All AKAs are busy"},
        {"own address", std::nullopt, std::nullopt, false, true, "наш собственный",
         "сообщила об ошибке: No AKA accepted"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Pair p(dir.str());
        if (c.answererHas) p.answerer.systems.configure(kCaller, c.answererHas);
        if (c.answererHoldsCaller) p.answerer.systems.heldElsewhere.insert(kCaller.text());
        QueueEntry entry = p.called(c.callerSends);
        if (c.callerIsOwn) entry.addresses = {kAnswerer};
        const auto [cr, ar] = p.run(entry);
        EXPECT_EQ(ar, BinkpResult::Refused) << c.what;
        EXPECT_EQ(cr, BinkpResult::Refused) << c.what;
        EXPECT_TRUE(p.answerer.logged(c.answererLog)) << c.what << "\n" << p.answerer.log.text();
        EXPECT_TRUE(p.caller.logged(c.callerLog)) << c.what << "\n" << p.caller.log.text();
        // Nothing stays claimed on either side.
        EXPECT_TRUE(p.answerer.systems.claimedNow().empty()) << c.what;
        EXPECT_TRUE(p.caller.systems.claimedNow().empty()) << c.what;
    }
}

// The caller against a scripted answerer: without CRAM the plain password goes only when
// allowed; a called address the remote does not present ends the session.
TEST(BinkpHandshake, CallerAgainstScriptedAnswerer) {
    struct Case {
        const char* what;
        std::string script;
        bool plainAllowed;
        BinkpResult result;
        std::string wireHas, wireLacks, logHas;
    };
    const std::string info =
        frames({{Command::Nul, "SYS Old mailer"}, {Command::Nul, "VER old/1"}});
    const Case cases[] = {
        {"no CRAM, plain refused", info + frames({{Command::Adr, "2:5020/2@fidonet"}}), false,
         BinkpResult::Refused, "CRAM-MD5 required", "pass", "открытый пароль запрещён"},
        {"no CRAM, plain allowed",
         info + frames({{Command::Adr, "2:5020/2@fidonet"}, {Command::Ok, "secure"}}), true,
         BinkpResult::Done, "pass", "CRAM", "открытым текстом"},
        {"CRAM offered",
         frames({{Command::Nul, "OPT CRAM-MD5-0102030405"}}) + info +
             frames({{Command::Adr, "2:5020/2"}, {Command::Ok, "secure"}}),
         true, BinkpResult::Done, binkp::cramAnswer("pass", "\x01\x02\x03\x04\x05"), "pass", ""},
        {"called address missing", info + frames({{Command::Adr, "2:5020/3"}}), true,
         BinkpResult::Refused, "No AKA in common", "pass", "нет среди адресов"},
        {"EMSI answers", "**EMSI_REQA77E\r**EMSI_REQA77E\r", true, BinkpResult::Refused,
         "binkp expected", "pass", "не говорит binkp"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TestLine line;
        Peer caller(line.a, kCaller, dir.str(), systemClock(),
                    [&](BinkpOptions& o) { o.plainPassword = c.plainAllowed; });
        caller.systems.configure(kAnswerer, "pass");
        const QueueEntry entry = caller.systems.makeEntry(kAnswerer);
        line.a.inject(c.script);
        EXPECT_EQ(caller.handshake(&entry), c.result) << c.what << "\n" << caller.log.text();
        const std::string wire = line.a.sent();
        EXPECT_NE(wire.find(c.wireHas), std::string::npos) << c.what;
        EXPECT_EQ(wire.find(c.wireLacks), std::string::npos) << c.what;
        EXPECT_TRUE(c.logHas.empty() || caller.logged(c.logHas)) << c.what << caller.log.text();
        caller.ident.dropList(caller.result.addresses);
        EXPECT_TRUE(caller.systems.claimedNow().empty()) << c.what;
    }
}

// The answerer: a plain password where CRAM was offered is taken only when allowed.
TEST(BinkpHandshake, AnswererTakesPlainOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        TempDir dir;
        TestLine line;
        Peer answerer(line.b, kAnswerer, dir.str(), systemClock(),
                      [&](BinkpOptions& o) { o.plainPassword = allowed; });
        answerer.systems.configure(kCaller, "pass");
        line.b.inject(frames({{Command::Adr, "2:5020/1"}, {Command::Pwd, "PASS"}}));
        EXPECT_EQ(answerer.handshake(nullptr), allowed ? BinkpResult::Done : BinkpResult::Refused)
            << answerer.log.text();
        EXPECT_EQ(line.b.sent().find("secure") != std::string::npos, allowed);
        answerer.ident.dropList(answerer.result.addresses);
        answerer.ident.reset();
    }
}

// Silence (or a peer that never answers) ends the handshake on the clock, naming the frame
// waited for.
TEST(BinkpHandshake, TimeOutOnTheClockNamesTheWait) {
    TempDir dir;
    TestLine line;
    ManualClock clock;
    line.a.clock = &clock;
    Peer caller(line.a, kCaller, dir.str(), clock);
    const QueueEntry entry = caller.systems.makeEntry(kAnswerer);
    const std::uint64_t began = clock.ms();
    EXPECT_EQ(caller.handshake(&entry), BinkpResult::TimedOut);
    EXPECT_GE(clock.ms() - began, 5000u);
    EXPECT_LT(clock.ms() - began, 7000u);
    EXPECT_TRUE(caller.logged("не дождались M_ADR (ни одного кадра binkp)")) << caller.log.text();
    EXPECT_NE(line.a.sent().find("Timeout"), std::string::npos);
}

TEST(BinkpHandshake, CarrierLostIsReported) {
    TempDir dir;
    TestLine line;
    Peer caller(line.a, kCaller, dir.str());
    const QueueEntry entry = caller.systems.makeEntry(kAnswerer);
    line.a.dropCarrier();
    EXPECT_EQ(caller.handshake(&entry), BinkpResult::CarrierLost);
    EXPECT_TRUE(caller.logged("связь прервалась во время хэндшейка"));
}

TEST(BinkpTransfer, FilesBothWaysInOneSession) {
    for (bool nr : {true, false}) {
        TempDir dir;
        // Without the non-reliable mode on either side the data follows each M_FILE.
        Pair p(dir.str(), [&](BinkpOptions& o) { o.nonReliable = nr; });
        const std::string big = randomBytes(100000, 1), small = "netmail packet";
        const std::string a1 = dir.write("a/out/0000abcd.pkt", small);
        const std::string a2 = dir.write("a/out/empty.txt", "");
        const std::string a3 = dir.write("a/out/big file.zip", big);
        const std::string b1 = dir.write("b/out/1234.mo0", randomBytes(40000, 2));
        const QueueEntry entry = p.called();
        const auto [c, a] = p.run(entry, {a1, a2, a3}, {b1});
        ASSERT_EQ(c, BinkpResult::Done);
        ASSERT_EQ(a, BinkpResult::Done);
        EXPECT_TRUE(p.caller.finished) << p.caller.log.text();
        EXPECT_TRUE(p.answerer.finished) << p.answerer.log.text();
        EXPECT_EQ(p.caller.results, std::vector<FileSendResult>(3, FileSendResult::Sent));
        EXPECT_EQ(p.answerer.results, std::vector<FileSendResult>(1, FileSendResult::Sent));
        EXPECT_EQ(TempDir::readFile(dir / "b/in/0000abcd.pkt"), small);
        EXPECT_TRUE(fs::exists(dir / "b/in/empty.txt"));
        EXPECT_EQ(fs::file_size(dir / "b/in/empty.txt"), 0u);
        // A blank in the name travels escaped and is stored under the safe name.
        EXPECT_EQ(TempDir::readFile(dir / "b/in/big_file.zip"), big) << p.answerer.log.text();
        EXPECT_EQ(TempDir::readFile(dir / "a/in/1234.mo0"), randomBytes(40000, 2));
        EXPECT_EQ(p.answerer.stats.filesReceived, 3);
        EXPECT_EQ(p.answerer.stats.bytesReceived, big.size() + small.size());
        EXPECT_EQ(p.caller.stats.filesSent, 3);
        EXPECT_EQ(p.caller.stats.filesReceived, 1);
        EXPECT_EQ(p.caller.binkp.nonReliable(), nr);
    }
}

// The line is cut in the middle of a file: the part stays, and the next session offers the
// same file again and it continues from where it broke off.
TEST(BinkpTransfer, BrokenFileResumesInTheNextSession) {
    TempDir dir;
    const std::string content = randomBytes(300000, 7);
    const std::string file = dir.write("a/out/bundle.we1", content);
    std::size_t firstSent = 0;
    {
        Pair p(dir.str());
        // After 120000 bytes from the caller the line goes.
        auto count = std::make_shared<std::size_t>(0);
        auto state = p.line.state;
        p.line.ab->filter = [count, state](const std::string& s) {
            if (*count >= 120000) return std::string();
            std::string part = s.substr(0, std::min(s.size(), 120000 - *count));
            *count += part.size();
            if (*count >= 120000) {
                std::lock_guard<std::mutex> g(state->m);
                state->carrier = false;
            }
            return part;
        };
        const QueueEntry entry = p.called();
        p.run(entry, {file});
        ASSERT_EQ(p.caller.results.size(), 1u);
        EXPECT_EQ(p.caller.results[0], FileSendResult::Failed);
        EXPECT_FALSE(fs::exists(dir / "b/in/bundle.we1"));
        ASSERT_TRUE(fs::exists(dir / "b/in/Temp/bundle.we1")) << p.answerer.log.text();
        firstSent = fs::file_size(dir / "b/in/Temp/bundle.we1");
        EXPECT_GT(firstSent, 50000u);
        EXPECT_TRUE(p.answerer.logged("принят не весь")) << p.answerer.log.text();
    }
    Pair p(dir.str());
    const QueueEntry entry = p.called();
    const auto [c, a] = p.run(entry, {file});
    ASSERT_EQ(c, BinkpResult::Done);
    EXPECT_EQ(p.caller.results, std::vector<FileSendResult>{FileSendResult::Sent});
    EXPECT_EQ(TempDir::readFile(dir / "b/in/bundle.we1"), content);
    EXPECT_FALSE(fs::exists(dir / "b/in/Temp/bundle.we1"));
    // Only the rest went over the line the second time.
    EXPECT_EQ(p.caller.stats.bytesSent, content.size() - firstSent);
    EXPECT_TRUE(p.caller.logged("с позиции")) << p.caller.log.text();
}

// What the receiver does with offers: a file already here is acknowledged without data; a
// name with path parts is stored under its last part; a file longer than announced is refused.
TEST(BinkpTransfer, ReceiverAgainstScriptedSender) {
    TempDir dir;
    TestLine line;
    Peer answerer(line.b, kAnswerer, dir.str());
    fs::create_directories(dir / "in");
    dir.write("in/have.txt", "old!");
    ASSERT_EQ(setFileTime(dir / "in/have.txt", 1000), 0);
    // A part of part.bin from an earlier session: the sender is asked for the rest.
    dir.write("in/Temp/part.bin", "abc");
    ASSERT_EQ(setFileTime(dir / "in/Temp/part.bin", 5), 0);
    const std::string data4 = dataHead(4);
    ASSERT_EQ(beginScripted(answerer, line.b), BinkpResult::Done) << answerer.log.text();
    line.b.inject(frames({{Command::File, "have.txt 4 1000 0"}}) + data4 + "old!" +
                  frames({{Command::File, "..\\x2f..\\x2fetc\\x2fpasswd 4 5 0"}}) + data4 + "evil" +
                  frames({{Command::File, "long.bin 2 5 0"}}) + data4 + "tool" +
                  // A sender that starts again from 0 whatever it is asked: after a few
                  // M_GETs the file is put off.
                  frames({{Command::File, "part.bin 6 5 0"},
                          {Command::File, "part.bin 6 5 0"},
                          {Command::File, "part.bin 6 5 0"},
                          {Command::File, "part.bin 6 5 0"}}) +
                  frames({{Command::Eob, ""}}));
    EXPECT_TRUE(answerer.binkp.receiveAll());
    answerer.binkp.endTransfers();
    const std::string wire = line.b.sent();
    EXPECT_NE(wire.find(binkp::commandFrame(Command::Got, "have.txt 4 1000")), std::string::npos);
    EXPECT_EQ(TempDir::readFile(dir / "in/passwd"), "evil");
    EXPECT_FALSE(fs::exists(dir / "etc/passwd"));
    EXPECT_NE(wire.find(binkp::commandFrame(Command::Skip, "long.bin 2 5")), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "in/long.bin"));
    EXPECT_EQ(test::occurrences(wire, binkp::commandFrame(Command::Get, "part.bin 6 5 3")), 3);
    EXPECT_NE(wire.find(binkp::commandFrame(Command::Skip, "part.bin 6 5")), std::string::npos);
    EXPECT_EQ(TempDir::readFile(dir / "in/Temp/part.bin"), "abc"); // kept for another session
    EXPECT_EQ(answerer.stats.filesReceived, 1);
    answerer.ident.dropList(answerer.result.addresses);
}

// The carrier goes in the middle of a data frame and the modem's result text follows the
// remote's last bytes: the text does not complete the frame, the part kept is the sender's own.
TEST(BinkpTransfer, ModemTextAfterTheCarrierIsNotData) {
    TempDir dir;
    TestLine line;
    Peer answerer(line.b, kAnswerer, dir.str());
    ASSERT_EQ(beginScripted(answerer, line.b), BinkpResult::Done) << answerer.log.text();
    const std::string data10 = dataHead(10);
    line.b.inject(frames({{Command::File, "lost.bin 20 5 0"}}) + data10 + "0123456789" + data10 +
                  "abcd");
    line.b.dropCarrier();
    line.b.inject("\r\nNO CARRIER\r\n" + data10 + "echo!");
    EXPECT_FALSE(answerer.binkp.receiveAll());
    answerer.binkp.endTransfers();
    EXPECT_EQ(TempDir::readFile(dir / "in/Temp/lost.bin"), "0123456789") << answerer.log.text();
    answerer.ident.dropList(answerer.result.addresses);
}

// A remote that stops talking in the middle of the transfers is given up on the clock.
TEST(BinkpTransfer, SilentRemoteEndsOnTheIdleClock) {
    TempDir dir;
    TestLine line;
    ManualClock clock;
    line.b.clock = &clock;
    Peer answerer(line.b, kAnswerer, dir.str(), clock);
    ASSERT_EQ(beginScripted(answerer, line.b), BinkpResult::Done) << answerer.log.text();
    EXPECT_FALSE(answerer.binkp.finish());
    EXPECT_TRUE(answerer.logged("молчит 5 с")) << answerer.log.text();
    answerer.ident.dropList(answerer.result.addresses);
}

// The session's time limit runs out in the middle of a file: the session ends then, on the
// clock, not when the remote falls silent; the part received is kept.
TEST(BinkpTransfer, TimeLimitEndsTheSessionInTheMiddleOfAFile) {
    TempDir dir;
    TestLine line;
    ManualClock clock;
    line.b.clock = &clock;
    const std::uint64_t limitAt = clock.ms() + 2000;
    int looked = 0;
    Peer answerer(line.b, kAnswerer, dir.str(), clock, [&](BinkpOptions& o) {
        o.timeOver = [&] {
            ++looked;
            return clock.ms() >= limitAt;
        };
    });
    ASSERT_EQ(beginScripted(answerer, line.b), BinkpResult::Done) << answerer.log.text();
    std::string data(100, 'x');
    line.b.inject(frames({{Command::File, "long.bin 100000 5 0"}}) + dataHead(100) + data);
    EXPECT_FALSE(answerer.binkp.finish());
    EXPECT_GE(clock.ms(), limitAt);
    EXPECT_LT(clock.ms(), limitAt + 1000);
    EXPECT_GT(looked, 0);
    EXPECT_FALSE(answerer.logged("молчит")) << answerer.log.text();
    EXPECT_NE(line.b.sent().find(binkp::commandFrame(Command::Err, "session time limit")),
              std::string::npos); // the remote hears why
    answerer.binkp.endTransfers();
    EXPECT_EQ(answerer.stats.filesReceived, 0);
    answerer.ident.dropList(answerer.result.addresses);
}

// The operator's keys while a file comes in: Alt-S puts it off (the sender keeps it), Esc ends
// the session with M_ERR.
TEST(BinkpTransfer, OperatorKeysSkipTheFileOrEndTheSession) {
    // Presses its key once the first data is shown, then lets the remote end its batch.
    struct KeyView : TransferView {
        int key = 0;
        int modes = 0;
        bool shown = false;
        std::function<void()> pressed;
        void position(long pos, long) override { shown |= pos > 0; }
        int keyCheck(int mode) override {
            modes |= mode;
            if (!shown || !key) return 0;
            if (pressed) pressed();
            return std::exchange(key, 0);
        }
    };
    struct Case {
        const char* name;
        int key;
        bool ends;
        const char* logged;
    };
    const Case cases[] = {
        {"Alt-S", 's', false, "binkp: `long.bin' отложен по Alt-S"},
        {"Esc", 27, true, "binkp: прервано по Esc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestLine line;
        Peer answerer(line.b, kAnswerer, dir.str());
        KeyView view;
        ASSERT_EQ(beginScripted(answerer, line.b, view), BinkpResult::Done) << answerer.log.text();
        view.key = c.key;
        if (!c.ends) view.pressed = [&] { line.b.inject(frames({{Command::Eob, ""}})); };
        line.b.inject(frames({{Command::File, "long.bin 100000 5 0"}}) + dataHead(4) + "data");
        EXPECT_EQ(answerer.binkp.finish(), !c.ends) << answerer.log.text();
        answerer.binkp.endTransfers();
        EXPECT_TRUE(answerer.logged(c.logged)) << answerer.log.text();
        const std::string wire = line.b.sent();
        EXPECT_EQ(wire.find(binkp::commandFrame(Command::Skip, "long.bin 100000 5")) !=
                      std::string::npos,
                  !c.ends);
        EXPECT_EQ(wire.find(binkp::commandFrame(Command::Err, "aborted by the operator")) !=
                      std::string::npos,
                  c.ends);
        EXPECT_EQ(view.modes & 2, 2); // asked as a receiver, so Alt-S counts
        EXPECT_EQ(answerer.stats.filesReceived, 0);
        EXPECT_FALSE(fs::exists(dir / "in/long.bin"));
        answerer.ident.dropList(answerer.result.addresses);
    }
}

// A file moving slower than the session's minimum CPS ends the session once the time before
// the check has passed, in either direction, as a Zmodem transfer ends; the clock moves 10 s
// when the first data is shown.
TEST(BinkpTransfer, FileBelowTheMinimumCpsEndsTheSession) {
    struct ClockView : TransferView {
        ManualClock* clock = nullptr;
        bool moved = false;
        std::function<void()> shown;
        void position(long pos, long) override {
            if (pos <= 0 || moved) return;
            moved = true;
            clock->advance(10000);
            if (shown) shown();
        }
    };
    struct Case {
        const char* name;
        bool sending;
        std::uint32_t minimum, after;
        bool ends;
    };
    // 4,000 bytes in 10 s: 400 CPS.
    const Case cases[] = {
        {"receiving, below", false, 1000, 0, true},
        {"receiving, above", false, 100, 0, false},
        {"receiving, before the check", false, 1000, 30, false},
        {"receiving, no minimum", false, 0, 0, false},
        {"sending, below", true, 1000, 5, true},
        {"sending, above", true, 100, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestLine line;
        ManualClock clock;
        line.b.clock = &clock;
        Peer answerer(line.b, kAnswerer, dir.str(), clock, [&](BinkpOptions& o) {
            o.checkCpsAfter = c.after;
            o.blockSize = 4000;
            o.idleMs = 60000; // not silent for the 10 s the clock moves
        });
        answerer.binkp.setCpsMinimum(c.minimum);
        ClockView view;
        view.clock = &clock;
        ASSERT_EQ(beginScripted(answerer, line.b, view), BinkpResult::Done) << answerer.log.text();
        bool ended = false;
        if (c.sending) {
            const std::string path = dir.str() + "/out.bin";
            dir.write("out.bin", std::string(100000, 'o'));
            // The remote takes the file and ends its batch as soon as data comes.
            view.shown = [&] {
                line.b.inject(frames({{Command::Got, "out.bin 100000 5"}, {Command::Eob, ""}}));
            };
            const FileSendResult r = answerer.binkp.sendFile(path, "out.bin");
            ended = r == FileSendResult::Failed || !answerer.binkp.finish();
        } else {
            view.shown = [&] { line.b.inject(frames({{Command::Eob, ""}})); };
            line.b.inject(frames({{Command::File, "slow.bin 100000 5 0"}}) + dataHead(4000) +
                          std::string(4000, 's'));
            ended = !answerer.binkp.finish();
        }
        answerer.binkp.endTransfers();
        EXPECT_EQ(ended, c.ends) << answerer.log.text();
        EXPECT_EQ(answerer.logged(c.sending ? "Hизкий СВС - пеpедача прервана"
                                            : "Hизкий СВС - пpием прерван"),
                  c.ends)
            << answerer.log.text();
        EXPECT_EQ(line.b.sent().find(binkp::commandFrame(Command::Err, "CPS below the minimum")) !=
                      std::string::npos,
                  c.ends);
        answerer.ident.dropList(answerer.result.addresses);
    }
}

} // namespace
} // namespace kolok
