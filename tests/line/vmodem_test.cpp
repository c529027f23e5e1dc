// The virtual modem alone (AT commands, escape, rings) and two Modems calling each other over
// it on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/mtask.h"
#include "line/modem.h"
#include "line/vmodem.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/loopback_port.h"
#include "tests/support/recording_log.h"

using kolok::ConnectResult;
using kolok::LineDevice;
using kolok::operator""_cp;
using kolok::Modem;
using kolok::ModemSettings;
using kolok::MTask;
using kolok::SendResult;
using kolok::VirtualModem;
using kolok::test::freeLoopbackPort;
using kolok::test::RecordingLog;

namespace {

// A listener on a free loopback port whose accept waits for the call; -1 on failure.
int blockingListener(std::uint16_t& port) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) ::close(l);
        return -1;
    }
    port = ntohs(a.sin_port);
    return l;
}

// Writes a command and collects what the modem sends back: until it has been quiet for one
// read after sending something, or for waitMs of the clock. A skipping clock lets another
// 100 ms pass after each silent read.
std::string talk(LineDevice& d, const std::string& text, int waitMs = 300,
                 kolok::SkippingClock* clock = nullptr) {
    if (!text.empty()) d.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string got;
    auto ms = [&] { return clock ? clock->ms() : kolok::monotonicMs(); };
    auto until = ms() + static_cast<std::uint64_t>(waitMs);
    std::uint8_t buf[256];
    while (ms() < until) {
        long n = d.read(buf, sizeof buf);
        if (n > 0)
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        else if (!got.empty())
            break;
        else if (clock)
            clock->sleep(100);
    }
    return got;
}

struct Station {
    VirtualModem device{"tcp:127.0.0.1:0"};
    Modem modem;
    Station(const ModemSettings& s, const MTask& task, RecordingLog& log)
        : modem(device, s, task, log) {}
    std::string number() const { return "127.0.0.1:" + std::to_string(device.listenPort()); }
};

} // namespace

TEST(VirtualModem, AnswersCommandsLikeAModem) {
    VirtualModem m("tcp:127.0.0.1:0");
    ASSERT_EQ(m.open(), 0);
    EXPECT_NE(m.listenPort(), 0);
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"AT\r", "AT\r\n\r\nOK\r\n"},
        {"ATZ0\r", "ATZ0\r\n\r\nOK\r\n"},
        {"at&f e1 v1 x4 m0 l0 &c1 &d2 s0=0\r", "at&f e1 v1 x4 m0 l0 &c1 &d2 s0=0\r\n\r\nOK\r\n"},
        {"ATS7?\r", "ATS7?\r\n\r\n050\r\n\r\nOK\r\n"},
        {"ATJ\r", "ATJ\r\n\r\nERROR\r\n"},
        {"ATS99=1\r", "ATS99=1\r\n\r\nERROR\r\n"},
        {"ATO\r", "ATO\r\n\r\nNO CARRIER\r\n"},
        {"ATA\r", "ATA\r\n\r\nNO CARRIER\r\n"},
        {"hello\r", "hello\r\n"},                 // not a command: ignored
        {"+++ATH0\r", "+++ATH0\r\n\r\nOK\r\n"},   // text before AT is ignored
        {"ATX\x08Z\r", "ATX\x08Z\r\n\r\nOK\r\n"}, // backspace
        {"ATE0\r", "ATE0\r\n\r\nOK\r\n"},
        {"ATV0\r", "0\r"},
        {"ATV1Q1\r", ""},
        {"ATQ0\r", "\r\nOK\r\n"},
        {"ATDT127.0.0.1:"
         "1\r",
         "\r\nNO CARRIER\r\n"},
        {"ATD7-095-123\r", "\r\nNO CARRIER\r\n"}, // a phone number reaches no host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(talk(m, c.command), c.reply);
    }
    EXPECT_FALSE(m.signals().dcd);
    std::string longLine(VirtualModem::kCommandLimit + 10, 'A');
    EXPECT_EQ(talk(m, "AT" + longLine + "\r"), "\r\nERROR\r\n");
}

TEST(VirtualModem, RefusesABadAddress) {
    for (const char* a : {"tcp:", "tcp:host:port", "tcp:99999", "tcp:1:2:3", "tcp:bad$host:1"}) {
        VirtualModem m(a);
        EXPECT_NE(m.open(), 0) << a;
    }
}

TEST(VirtualModem, RingsConnectsEscapesAndHangsUp) {
    // The guard times, the answer grace and the waits for them on a clock the test moves.
    kolok::SkippingClock clock;
    VirtualModem callee("tcp:0", clock);
    VirtualModem caller("tcp:0", clock);
    auto talkOn = [&](VirtualModem& m, const std::string& text, int waitMs = 300) {
        return talk(m, text, waitMs, &clock);
    };
    ASSERT_EQ(callee.open(), 0);
    ASSERT_EQ(caller.open(), 0);
    callee.setBitRate(19200);
    caller.setBitRate(2400);
    std::string dial = "ATD" + std::to_string(callee.listenPort()) + "\r";
    EXPECT_EQ(talkOn(caller, dial, 100), dial + "\n");
    std::string got = talkOn(callee, "", 300);
    EXPECT_EQ(got, "\r\nRING\r\n");
    EXPECT_EQ(talkOn(callee, "ATA\r"), "ATA\r\n\r\nCONNECT 19200\r\n");
    EXPECT_EQ(talkOn(caller, "", 1300), "\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(caller.signals().dcd);
    EXPECT_TRUE(callee.signals().dcd);
    EXPECT_EQ(talkOn(caller, std::string("data\r\x00\xff", 7), 200), "");
    EXPECT_EQ(talkOn(callee, "", 200), std::string("data\r\x00\xff", 7));
    // Guard time, "+++", guard time: command mode, the connection stays.
    clock.sleep(1100);
    EXPECT_EQ(talkOn(callee, "+++", 1300), "\r\nOK\r\n");
    EXPECT_TRUE(callee.signals().dcd);
    EXPECT_EQ(talkOn(callee, "ATO\r"), "ATO\r\n\r\nCONNECT 19200\r\n");
    EXPECT_EQ(talkOn(callee, "back"), "");
    EXPECT_EQ(talkOn(caller, ""), "+++back");
    // DTR low hangs up; the other side sees the carrier go.
    callee.setDtr(false);
    EXPECT_FALSE(callee.signals().dcd);
    EXPECT_EQ(talkOn(callee, ""), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(talkOn(caller, ""), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(caller.signals().dcd);
}

TEST(VirtualModem, TwoModemsCallEachOther) {
    RecordingLog log;
    MTask task(true);
    ModemSettings s;
    s.Carrier = 10;
    s.DialPref = "ATD";
    s.Monitor = 2000;
    Station a(s, task, log), b(s, task, log);
    ASSERT_EQ(a.modem.openResult(), 0);
    ASSERT_EQ(b.modem.openResult(), 0);
    EXPECT_EQ(a.modem.checkModem(), kolok::ModemReply::Ok);
    EXPECT_EQ(b.modem.checkModem(), kolok::ModemReply::Ok);

    std::optional<ConnectResult> dialled, answered;
    std::thread caller([&] { dialled = a.modem.dial(false, 0, "", "", b.number()); });
    std::thread callee([&] {
        for (int i = 0; i < 10; ++i) {
            std::string r = b.modem.readResponse(1000);
            if (r.find("RING") != std::string::npos) {
                answered = b.modem.answer();
                return;
            }
        }
    });
    caller.join();
    callee.join();
    EXPECT_EQ(dialled, ConnectResult::Connected);
    EXPECT_EQ(answered, ConnectResult::Connected);
    EXPECT_EQ(a.modem.connectText().value_or(""), "CONNECT 9600");
    EXPECT_EQ(a.modem.connectSpeed(), 9600u);
    EXPECT_EQ(b.modem.connectSpeed(), 9600u);
    EXPECT_TRUE(log.hasLine("Соединение установлено, CONNECT 9600"_cp));
    EXPECT_TRUE(log.hasLine("Отвечаю на звонок, ATA|"_cp));

    const std::uint8_t ping[] = "ping";
    EXPECT_EQ(a.modem.sendBlock(2000, 4, ping), SendResult::Sent);
    for (char c : std::string("ping"))
        EXPECT_EQ(b.modem.getByte(), c);
    EXPECT_EQ(b.modem.sendBlock(2000, 4, ping), SendResult::Sent);
    for (char c : std::string("ping"))
        EXPECT_EQ(a.modem.getByte(), c);

    // A third caller finds the line busy.
    Station c(s, task, log);
    std::atomic<bool> thirdDone{false};
    ConnectResult third = ConnectResult::Connected;
    std::thread busy([&] {
        third = c.modem.dial(false, 5, "", "", b.number());
        thirdDone = true;
    });
    while (!thirdDone)
        b.modem.getByte(); // the callee's line keeps being served
    busy.join();
    EXPECT_EQ(third, ConnectResult::NoConnect);
    EXPECT_TRUE(log.hasLine("Нет соединения, BUSY"_cp));

    // DTR low on one side: the other loses the carrier.
    a.modem.setDtr(false);
    auto until = kolok::monotonicMs() + 3000;
    while (b.modem.carrier() && kolok::monotonicMs() < until)
        b.modem.getByte();
    EXPECT_FALSE(b.modem.carrier());
}

TEST(VirtualModem, DiallingNowhereFailsAndSendsAfterDial) {
    RecordingLog log;
    MTask task(true);
    ModemSettings s;
    s.DialPref = "ATD";
    s.DialAft = "ATI|";
    Station a(s, task, log);
    EXPECT_EQ(a.modem.dial(false, 5, "", "", "127.0.0.1:" + std::to_string(freeLoopbackPort())),
              ConnectResult::NoConnect);
    EXPECT_TRUE(log.hasLine("Нет соединения, NO CARRIER"_cp));
    // The AfterDial string went out: its echo was taken, the modem's answer waits.
    EXPECT_NE(a.modem.readResponse(500).find("Kolok! virtual modem"), std::string::npos);
}

TEST(VirtualModem, PlainTcpPeersCallAndAreCalled) {
    auto tcpConnect = [](std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    // A mailer calling in: its first bytes, sent before the answer, come after CONNECT.
    VirtualModem m("tcp:0");
    ASSERT_EQ(m.open(), 0);
    int peer = tcpConnect(m.listenPort());
    ASSERT_EQ(::send(peer, "**EMSI_INQC816\r", 15, 0), 15);
    EXPECT_EQ(talk(m, "", 300), "\r\nRING\r\n");
    EXPECT_EQ(talk(m, "ATA\r"), "ATA\r\n\r\nCONNECT 9600\r\n**EMSI_INQC816\r");
    const std::uint8_t reply[] = "ok";
    EXPECT_EQ(m.write(reply, 2), 2);
    char buf[8] = {};
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 2);
    ::close(peer);
    EXPECT_EQ(talk(m, ""), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(m.signals().dcd);

    // Calling a listener that talks first: CONNECT at once, its bytes kept.
    std::uint16_t port = 0;
    int l = blockingListener(port);
    ASSERT_GE(l, 0);
    const std::string dial = "ATD127.0.0.1:" + std::to_string(port) + "\r";
    m.write(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size());
    int s = ::accept(l, nullptr, nullptr);
    ASSERT_EQ(::send(s, "hello", 5, 0), 5);
    auto t0 = kolok::monotonicMs();
    std::string got;
    while (got.find("hello") == std::string::npos && kolok::monotonicMs() - t0 < 3000)
        got += talk(m, "", 200);
    EXPECT_EQ(got, dial + "\n\r\nCONNECT 9600\r\nhello");
    EXPECT_LT(kolok::monotonicMs() - t0, static_cast<std::uint64_t>(VirtualModem::kAnswerGraceMs));
    ::close(s);
    ::close(l);
}

TEST(VirtualModem, EchoOfAFloodIsBounded) {
    VirtualModem m("tcp:0");
    ASSERT_EQ(m.open(), 0);
    std::vector<std::uint8_t> junk(4 * VirtualModem::kHostQueueLimit, 'x');
    EXPECT_EQ(m.write(junk.data(), junk.size()), static_cast<long>(junk.size()));
    EXPECT_EQ(m.inputCount(), static_cast<long>(VirtualModem::kHostQueueLimit));
    m.purgeInput();
    EXPECT_EQ(talk(m, "\rAT\r"), "\r\n\r\nERROR\r\nAT\r\n\r\nOK\r\n"); // the long line is refused
}

TEST(VirtualModem, OutputOfAResetConnectionCountsAsGone) {
    // A caller whose peer resets the connection while output is still queued: the queue must
    // not stay "not empty" for ever (a sender waiting for it to drain would never stop).
    VirtualModem m("tcp:0");
    ASSERT_EQ(m.open(), 0);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m.listenPort());
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(talk(m, "", 300), "\r\nRING\r\n");
    EXPECT_NE(talk(m, "ATA\r").find("CONNECT"), std::string::npos);
    // The peer reads nothing: fill until the modem takes no more.
    std::vector<std::uint8_t> block(65536, 'x');
    for (int i = 0; i < 200 && m.write(block.data(), block.size()) > 0; ++i) {
    }
    ASSERT_GT(m.outputCount(), 0);
    ::close(peer); // unread data: the close resets the connection
    const auto t0 = kolok::monotonicMs();
    while (m.outputCount() > 0 && kolok::monotonicMs() - t0 < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m.outputCount(), 0);
    EXPECT_FALSE(m.signals().dcd);
}

// A silent answerer: an EMSI call waits out the check for a refusal before CONNECT, a call
// whose caller speaks first (binkp) is online at once.
TEST(VirtualModem, CallerThatSpeaksFirstIsOnlineAtOnce) {
    for (bool first : {false, true}) {
        SCOPED_TRACE(first ? "caller speaks first" : "EMSI call");
        kolok::SkippingClock clock;
        VirtualModem m("tcp:127.0.0.1:0", clock);
        ASSERT_EQ(m.open(), 0);
        std::uint16_t port = 0;
        int l = blockingListener(port);
        ASSERT_GE(l, 0);
        m.setCallerSpeaksFirst(first);
        const std::string dial = "ATD127.0.0.1:" + std::to_string(port) + "\r";
        const std::uint64_t t0 = clock.ms();
        std::string got = talk(m, dial, 300, &clock);
        int s = ::accept(l, nullptr, nullptr);
        for (int i = 0; i < 40 && got.find("CONNECT") == std::string::npos; ++i)
            got += talk(m, "", 200, &clock);
        const std::uint64_t waited = clock.ms() - t0;
        ASSERT_NE(got.find("CONNECT"), std::string::npos) << got;
        if (first) {
            EXPECT_LT(waited, VirtualModem::kAnswerGraceMs);
            EXPECT_EQ(m.write(reinterpret_cast<const std::uint8_t*>("\x80"), 1), 1);
            char c = 0;
            EXPECT_EQ(::recv(s, &c, 1, 0), 1);
        } else {
            EXPECT_GE(waited, VirtualModem::kAnswerGraceMs);
        }
        ::close(s);
        ::close(l);
    }
}
