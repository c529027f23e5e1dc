// Whole sessions between the real mailer on its virtual modem and binkd on loopback, both ways:
// netmail, a bundle and files from a file list (0 bytes to a few MB), the password session with
// CRAM-MD5 and a wrong password, file requests, busy flags; every run bounded and binkd ended by
// its PID.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/cp866.h"
#include "platform/tcp_socket.h"
#include "session/binkp_frame.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/binkd.h"
#include "tests/support/fault_relay.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/random_bytes.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Our node 2:5020/1; binkd's 2:5020/2 is called with binkp at peerPort (none: not called).
std::string ourConfig(std::uint16_t port, std::optional<std::uint16_t> peerPort,
                      const std::string& extra = "", bool binkp = true) {
    std::string c = "Define Miscellaneous\n"
                    " Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n Flags ./flags\n"
                    " InBound ./in\n Protected ./prot\n WaitMailer 20\nEnd\n" +
                    vmodemSection(port, "|") +
                    "Define EMSI\n Address 2:5020/1\n System \"Kolok test\"\n"
                    " SysOp \"Test Sysop\"\nEnd\n"
                    "Define Process\n Flag stop.flg Exit 6\nEnd\n" +
                    extra;
    if (peerPort)
        c += "Define 2:5020/2\n Phone \"127.0.0.1:" + std::to_string(*peerPort) + "\"\n Time CM\n" +
             (binkp ? " Binkp Yes\n" : "") + "End\n";
    return c + "Complete.\n";
}

std::multiset<std::string> contentsIn(const std::string& dir) {
    std::multiset<std::string> r;
    if (!fs::exists(dir)) return r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().parent_path().filename() != "Temp")
            r.insert(TempDir::readFile(e.path().string()));
    return r;
}

struct BinkdRun {
    TempDir ours{"kolok-bk"}, theirs{"kolok-bkd"};
    std::uint16_t ourPort = freeLoopbackPort(), peerPort = freeLoopbackPort();
    std::string ourLog, peerLog;
    std::string big = randomBytes(3'000'000, 1);
    std::string netmail = "netmail from binkd" + std::string(80, '.');

    // Mail both ways: netmail, an echomail bundle and files from a file list (0 bytes too on
    // binkd's side; ours leaves empty files out of its batch).
    // Mail queued on our side, binkd's configuration, the password on both sides or none.
    void prepare(bool password) {
        queueMail();
        writeBinkdConfig(theirs, peerPort, ourPort, password ? "SECRET" : "-");
        if (password) ours.write("Kolok!.Pwd", "2:5020/2 SECRET\nComplete.\n");
    }
    void queueMail() {
        ours.write("out/139c0002.out", "netmail from kolok");
        ours.write("data/bundle.we1", "echomail bundle from kolok");
        ours.write("data/big.bin", big);
        ours.write("data/gone.zip", "deleted from kolok");
        ours.write("out/139c0002.flo", "^" + ours / "data/bundle.we1\n" + ours / "data/big.bin\n^" +
                                           ours / "data/gone.zip\n");
        // binkd passes over a packet shorter than a packet header as empty.
        theirs.write("outbound/139c0001.out", netmail);
        theirs.write("files/report.txt", "file from binkd");
        theirs.write("files/empty.txt", "");
        theirs.write("files/tosser.th1", "echomail bundle from binkd");
        theirs.write("outbound/139c0001.flo", theirs / "files/report.txt\n" +
                                                  theirs / "files/empty.txt\n^" +
                                                  theirs / "files/tosser.th1\n");
    }
    void checkMail(const std::string& ourIn, const std::string& theirIn) {
        EXPECT_EQ(contentsIn(ours / ourIn),
                  (std::multiset<std::string>{netmail, "file from binkd", "",
                                              "echomail bundle from binkd"}))
            << ourLog << peerLog;
        EXPECT_EQ(contentsIn(theirs / theirIn),
                  (std::multiset<std::string>{"netmail from kolok", "echomail bundle from kolok",
                                              big, "deleted from kolok"}))
            << ourLog << peerLog;
        EXPECT_FALSE(fs::exists(ours / "data/gone.zip"));
        EXPECT_FALSE(fs::exists(ours / "data/bundle.we1"));
        EXPECT_TRUE(fs::exists(ours / "data/big.bin"));
        for (const char* f : {"out/139c0002.out", "out/139c0002.flo", "out/139c0002.bsy"})
            EXPECT_FALSE(fs::exists(ours / f)) << f;
        EXPECT_FALSE(fs::exists(theirs / "files/tosser.th1"));
        EXPECT_NE(ourLog.find("Используем binkp для обмена"), std::string::npos) << ourLog;
        EXPECT_NE(ourLog.find("Мейлер: binkd"), std::string::npos) << ourLog;
        EXPECT_NE(ourLog.find("Система: binkd peer"), std::string::npos) << ourLog;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ourLog, m,
                                      std::regex("Конец, 2:5020/2, [0-9:-]+, 4/4, "
                                                 "(\\d+)/(\\d+)")))
            << ourLog;
        EXPECT_EQ(std::stoul(m[2]), 18 + 26 + big.size() + 18);
    }

    // binkd answers; our mailer calls it once and is stopped.
    bool weCall(const std::string& extra = "", bool binkp = true) {
        ours.write("Kolok!.Ctl", ourConfig(ourPort, peerPort, extra, binkp));
        BackgroundProgram peer(binkdServer(theirs, 90s));
        std::this_thread::sleep_for(500ms);
        BackgroundProgram mailer(mailerIn(ours, 90s));
        bool done = false;
        for (int i = 0; i < 400 && !done; ++i) {
            const std::string log = logOf(ours);
            done = log.find("Конец, 2:5020/2") != std::string::npos ||
                   log.find("Сессия не состоялась") != std::string::npos;
            std::this_thread::sleep_for(100ms);
        }
        ours.write("flags/stop.flg", "");
        ProgramResult mr;
        EXPECT_TRUE(mailer.wait(20s, &mr));
        peer.kill(SIGTERM);
        EXPECT_TRUE(peer.wait(10s));
        ourLog = logOf(ours);
        peerLog = TempDir::readFile(theirs / "binkd.log");
        return done;
    }
    // Our mailer waits; binkd calls it once.
    bool itCalls(const std::string& extra = "", const char* end = "Конец, 2:5020/2") {
        ours.write("Kolok!.Ctl", ourConfig(ourPort, std::nullopt, extra));
        BackgroundProgram mailer(mailerIn(ours, 90s));
        std::this_thread::sleep_for(800ms);
        ProgramResult pr = runProgram(binkdPoll(theirs, 60s));
        EXPECT_FALSE(pr.timedOut);
        const bool done = waitFor(ours, end, 20s);
        ours.write("flags/stop.flg", "");
        ProgramResult mr;
        EXPECT_TRUE(mailer.wait(20s, &mr));
        ourLog = logOf(ours);
        peerLog = TempDir::readFile(theirs / "binkd.log");
        return done;
    }
};

class SessionBinkd : public ::testing::TestWithParam<bool> {};

TEST_P(SessionBinkd, WeCallIt) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    const bool password = GetParam();
    BinkdRun r;
    r.prepare(password);
    ASSERT_TRUE(r.weCall()) << r.ourLog << r.peerLog;
    r.checkMail(password ? "prot" : "in", password ? "in" : "in-ns");
    if (password) {
        EXPECT_NE(r.ourLog.find("Парольная сессия"), std::string::npos);
        EXPECT_EQ(r.ourLog.find("открытым текстом"), std::string::npos);
        EXPECT_EQ(r.ourLog.find("SECRET"), std::string::npos);
    }
}

TEST_P(SessionBinkd, ItCallsUs) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    const bool password = GetParam();
    BinkdRun r;
    r.prepare(password);
    ASSERT_TRUE(r.itCalls()) << r.ourLog << r.peerLog;
    r.checkMail(password ? "prot" : "in", password ? "in" : "in-ns");
    EXPECT_EQ(r.ourLog.find("Парольная сессия") != std::string::npos, password);
}

INSTANTIATE_TEST_SUITE_P(Password, SessionBinkd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithCram" : "Open"; });

// A binkd node not marked for binkp (no setting, no IBN flag) is recognised by its greeting
// instead of running into the EMSI handshake's time-out.
TEST(SessionBinkdUnmarked, RecognisedByItsGreeting) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    BinkdRun r;
    r.queueMail();
    writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "-");
    ASSERT_TRUE(r.weCall("", false)) << r.ourLog << r.peerLog;
    EXPECT_NE(r.ourLog.find("Удалённая сторона отвечает по binkp"), std::string::npos) << r.ourLog;
    r.checkMail("in", "in-ns");
}

// The line breaks in the middle of a big file through the relay; the next session continues
// it from the part kept, in each direction.
TEST(SessionBinkdResume, BrokenFileContinuesInTheNextSession) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    for (bool weSend : {false, true}) {
        SCOPED_TRACE(weSend ? "we send" : "binkd sends");
        BinkdRun r;
        FaultRelayOptions o;
        o.targetPort = weSend ? r.peerPort : r.ourPort;
        o.faultsFor = [](std::uint64_t connection) {
            FaultPair f;
            if (connection == 0) f.toTarget.cutAfter = 1'000'000; // the caller's data
            return f;
        };
        FaultRelay relay(o);
        ASSERT_TRUE(relay.start());
        if (weSend) {
            r.ours.write("data/big.bin", r.big);
            r.ours.write("out/139c0002.flo", r.ours / "data/big.bin\n");
            writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "-");
            // Our mailer calls the relay; after the cut it calls again on a later pass.
            r.ours.write("Kolok!.Ctl", ourConfig(r.ourPort, relay.port()));
            BackgroundProgram peer(binkdServer(r.theirs, 90s));
            std::this_thread::sleep_for(500ms);
            BackgroundProgram mailer(mailerIn(r.ours, 90s));
            bool whole = false;
            for (int i = 0; i < 400 && !whole; ++i) {
                whole = contentsIn(r.theirs / "in-ns").count(r.big) == 1 &&
                        !fs::exists(r.ours / "out/139c0002.flo");
                std::this_thread::sleep_for(100ms);
            }
            r.ours.write("flags/stop.flg", "");
            EXPECT_TRUE(mailer.wait(20s));
            peer.kill(SIGTERM);
            EXPECT_TRUE(peer.wait(10s));
            r.ourLog = logOf(r.ours);
            r.peerLog = TempDir::readFile(r.theirs / "binkd.log");
            EXPECT_TRUE(whole) << r.ourLog << r.peerLog;
        } else {
            r.theirs.write("files/big.bin", r.big);
            r.theirs.write("outbound/139c0001.flo", r.theirs / "files/big.bin\n");
            writeBinkdConfig(r.theirs, r.peerPort, relay.port(), "-");
            r.ours.write("Kolok!.Ctl", ourConfig(r.ourPort, std::nullopt));
            BackgroundProgram mailer(mailerIn(r.ours, 90s));
            std::this_thread::sleep_for(800ms);
            for (int call = 0; call < 2; ++call) {
                ProgramResult pr = runProgram(binkdPoll(r.theirs, 60s));
                EXPECT_FALSE(pr.timedOut);
                std::this_thread::sleep_for(500ms);
            }
            EXPECT_TRUE(waitFor(r.ours, "Конец, 2:5020/2", 20s));
            r.ours.write("flags/stop.flg", "");
            EXPECT_TRUE(mailer.wait(20s));
            r.ourLog = logOf(r.ours);
            r.peerLog = TempDir::readFile(r.theirs / "binkd.log");
            EXPECT_EQ(contentsIn(r.ours / "in").count(r.big), 1u) << r.ourLog << r.peerLog;
        }
        EXPECT_EQ(relay.stats().cuts, 1u);
        // The second session took up the file where the first had left it.
        EXPECT_NE(r.ourLog.find(weSend ? "binkp: передаём `big.bin' с позиции"
                                       : "binkp: принимаем `./in/big.bin' с позиции"),
                  std::string::npos)
            << r.ourLog;
    }
}

// A wrong password either way: refused, the cause named, nothing received, the mail stays.
TEST(SessionBinkdPassword, WrongPasswordBothWays) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    for (bool weCall : {false, true}) {
        SCOPED_TRACE(weCall ? "we call" : "it calls");
        BinkdRun r;
        r.queueMail();
        writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "WRONG");
        r.ours.write("Kolok!.Pwd", "2:5020/2 SECRET\nComplete.\n");
        if (weCall)
            ASSERT_TRUE(r.weCall()) << r.ourLog << r.peerLog;
        else
            ASSERT_TRUE(r.itCalls("", "Сессия не состоялась")) << r.ourLog << r.peerLog;
        EXPECT_TRUE(contentsIn(r.ours / "in").empty());
        EXPECT_TRUE(contentsIn(r.ours / "prot").empty());
        EXPECT_TRUE(contentsIn(r.theirs / "in").empty());
        EXPECT_TRUE(contentsIn(r.theirs / "in-ns").empty());
        EXPECT_TRUE(fs::exists(r.ours / "out/139c0002.out"));
        EXPECT_NE(r.ourLog.find(weCall ? "сообщила об ошибке" : "неверный пароль"),
                  std::string::npos)
            << r.ourLog;
        EXPECT_NE(r.ourLog.find("Сессия не состоялась"), std::string::npos);
        EXPECT_EQ(r.ourLog.find("SECRET"), std::string::npos);
        EXPECT_EQ(r.ourLog.find("WRONG"), std::string::npos);
    }
}

// binkd's request file is served by our request server in the same session.
TEST(SessionBinkdRequest, ItsRequestIsServed) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    BinkdRun r;
    writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "SECRET");
    r.ours.write("Kolok!.Pwd", "2:5020/2 SECRET\nComplete.\n");
    r.ours.write("bbs/allfiles.lst", "the list of all files");
    r.theirs.write("outbound/139c0001.req", "FILES\r\n");
    ASSERT_TRUE(r.itCalls("Define FREQ\n FREQ Yes\n Time CM\n Path ./pub\n"
                          " Alias FILES ./bbs/allfiles.lst\n BaseFile ./Kolok!.Frq\nEnd\n"))
        << r.ourLog << r.peerLog;
    const auto got = contentsIn(r.theirs / "in");
    EXPECT_EQ(got.count("the list of all files"), 1u) << r.ourLog << r.peerLog;
    EXPECT_FALSE(fs::exists(r.theirs / "outbound/139c0001.req")) << r.peerLog;
    EXPECT_FALSE(fs::exists(r.ours / "out/139c0002.rlo"));
}

// A busy flag held by another program stops the session on either side.
TEST(SessionBinkdBusy, FlagsAreHonouredBothWays) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    {
        // binkd calls while another program of ours holds 2:5020/2: refused with M_BSY.
        BinkdRun r;
        r.queueMail();
        writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "-");
        r.ours.write("out/139c0002.bsy", "1\n");
        ASSERT_TRUE(r.itCalls("", "Сессия не состоялась")) << r.ourLog << r.peerLog;
        EXPECT_NE(r.ourLog.find("на дpугой линии"), std::string::npos) << r.ourLog;
        EXPECT_TRUE(contentsIn(r.ours / "in").empty());
        EXPECT_TRUE(fs::exists(r.theirs / "outbound/139c0001.out"));
        EXPECT_TRUE(fs::exists(r.ours / "out/139c0002.bsy"));
    }
    {
        // We call while binkd's outbound holds a flag for us: it refuses, we say why.
        BinkdRun r;
        r.queueMail();
        writeBinkdConfig(r.theirs, r.peerPort, r.ourPort, "-");
        r.theirs.write("outbound/139c0001.bsy", "1\n");
        ASSERT_TRUE(r.weCall()) << r.ourLog << r.peerLog;
        EXPECT_NE(r.ourLog.find("binkp: удалённая сторона"), std::string::npos) << r.ourLog;
        EXPECT_TRUE(contentsIn(r.theirs / "in-ns").empty());
        EXPECT_TRUE(fs::exists(r.ours / "out/139c0002.out"));
    }
}

} // namespace

namespace {

// A node that takes calls, names itself 2:5020/3 and says no more: a session with it holds its
// busy flag until the caller's handshake gives up. Counts the calls.
struct SilentNode {
    TcpSocket listener = TcpSocket::listenLoopback(0);
    std::vector<TcpSocket> calls;
    std::uint16_t port() const { return listener.localPort(); }
    // Takes calls for the given time; with first, only until the first call (a slow start
    // of the caller on a loaded machine is waited for).
    void take(std::chrono::milliseconds limit, bool first = false) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until && !(first && !calls.empty())) {
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            calls.push_back(listener.accept());
            const std::string adr = binkp::commandFrame(binkp::Command::Adr, "2:5020/3@fidonet");
            EXPECT_EQ(::send(calls.back().fd(), adr.data(), adr.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(adr.size()));
        }
    }
};

} // namespace

// binkd and our mailer serve 2:5020/1 from one outbound; mail waits there for 2:5020/3. While
// one of them is in a session with it (its flag in the outbound), the other neither calls it
// nor takes its call: 2:5020/3's own mail stays with it, ours stays in the outbound, once.
TEST(SessionBinkdBusy, SharedOutboundFlagsAreHonouredBothWays) {
    if (!binkdInstalled()) GTEST_SKIP() << "binkd not installed";
    for (bool binkdHolds : {false, true}) {
        SCOPED_TRACE(binkdHolds ? "binkd holds the flag" : "we hold the flag");
        TempDir dir{"kolok-bks"}, far{"kolok-bkf"};
        SilentNode node;
        const std::uint16_t ourPort = freeLoopbackPort(), binkdPort = freeLoopbackPort(),
                            farPort = freeLoopbackPort();
        std::string cfg = ourConfig(ourPort, std::nullopt);
        cfg.replace(cfg.find("./out 2"), 7, "./outbound 2");
        cfg.replace(cfg.find("Complete."), 9,
                    "Define 2:5020/3\n Phone \"127.0.0.1:" + std::to_string(node.port()) +
                        "\"\n Time CM\n Binkp Yes\nEnd\nComplete.");
        dir.write("Kolok!.Ctl", cfg);
        writeBinkdConfig(dir, binkdPort, node.port(), "-", "", "2:5020/1", "2:5020/3");
        dir.write("data/report.txt", "file for 2:5020/3");
        dir.write("outbound/139c0003.out", "netmail for 2:5020/3");
        dir.write("outbound/139c0003.flo", dir / "data/report.txt\n");
        // 2:5020/3 itself, with mail for 2:5020/1: it calls whichever of the two is not busy.
        writeBinkdConfig(far, farPort, binkdHolds ? ourPort : binkdPort, "-", "", "2:5020/3",
                         "2:5020/1");
        far.write("outbound/139c0001.out", "netmail from 2:5020/3" + std::string(80, '.'));

        std::optional<BackgroundProgram> holder, other;
        if (binkdHolds) {
            holder.emplace(binkdPoll(dir, 60s, "2:5020/3"));
        } else {
            holder.emplace(mailerIn(dir, 60s));
        }
        node.take(30s, true);
        ASSERT_EQ(node.calls.size(), 1u) << logOf(dir) << TempDir::readFile(dir / "binkd.log");
        // binkd marks a node it calls with .csy until the node has named itself, then .bsy:
        // either holds the node for us, so the other starts at once.
        ASSERT_TRUE(fs::exists(dir / "outbound/139c0003.bsy") ||
                    fs::exists(dir / "outbound/139c0003.csy"));
        // The other one tries to call 2:5020/3, and 2:5020/3 calls it.
        if (binkdHolds) {
            other.emplace(mailerIn(dir, 60s));
            std::this_thread::sleep_for(3s); // long enough for a first call
        } else {
            other.emplace(binkdPoll(dir, 30s, "2:5020/3"));
            std::this_thread::sleep_for(800ms);
            other->kill(SIGTERM);
            other->wait(10s);
            other.emplace(binkdServer(dir, 30s));
            std::this_thread::sleep_for(500ms);
        }
        ProgramResult fr = runProgram(binkdPoll(far, 30s, "2:5020/1"));
        EXPECT_FALSE(fr.timedOut);
        node.take(2s);
        EXPECT_EQ(node.calls.size(), 1u); // the other did not call
        dir.write("flags/stop.flg", "");
        for (auto* p : {&*holder, &*other}) {
            p->kill(SIGTERM);
            p->wait(20s);
        }
        const std::string ourLog = logOf(dir);
        const std::string binkdLog = TempDir::readFile(dir / "binkd.log");
        const std::string farLog = TempDir::readFile(far / "binkd.log");
        if (binkdHolds) {
            EXPECT_NE(ourLog.find("Адpес 2:5020/3 на дpугой линии"), std::string::npos) << ourLog;
            EXPECT_EQ(ourLog.find("Вызываю 2:5020/3"), std::string::npos) << ourLog;
        } else {
            EXPECT_NE(binkdLog.find("busy"), std::string::npos) << binkdLog;
        }
        EXPECT_NE(farLog.find("busy"), std::string::npos) << farLog;
        // Nothing arrived anywhere; every piece of mail is where it was, once.
        EXPECT_TRUE(contentsIn(dir / "in").empty()) << ourLog << binkdLog << farLog;
        EXPECT_TRUE(contentsIn(dir / "in-ns").empty());
        EXPECT_TRUE(contentsIn(far / "in-ns").empty());
        EXPECT_TRUE(fs::exists(far / "outbound/139c0001.out"));
        EXPECT_EQ(TempDir::readFile(dir / "outbound/139c0003.out"), "netmail for 2:5020/3");
        EXPECT_EQ(TempDir::readFile(dir / "outbound/139c0003.flo"), dir / "data/report.txt\n");
    }
}
