// Two of our mailers calling each other by the nodelist entry alone (no Phone): the IP flag of
// the entry chooses host, port and transport, over IPv4 and IPv6, raw, telnet and binkp; and ifcico
// in telnet mode calling us and called by us. Files arrive whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "line/telnet.h"
#include "platform/tcp_socket.h"
#include "tests/integration/ifcico_peer.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/host_checks.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string binaryContent() {
    std::string s;
    for (int i = 0; i < 70000; ++i)
        s += static_cast<char>(i % 7 == 0 ? 0xff : (i * 31) & 0xff);
    return s;
}

// A nodelist where 2:5020/<node> carries the given flags and an unpublished phone.
std::string nodelistWith(int node, const std::string& system, const std::string& flags) {
    return ";A test nodelist\r\nZone,2,Zone_2,Europe,ZC,7-095-0000001,33600,CM\r\n"
           "Host,5020,Net_5020,Moscow,NC,7-095-0000002,33600,CM\r\n," +
           std::to_string(node) + "," + system + ",Moscow,Sysop,-Unpublished-,33600,CM," + flags +
           "\r\n";
}

bool indexNodelist(const TempDir& dir, const std::string& nodelist) {
    dir.write("nodelist", nodelist);
    ProgramRun r;
    r.path = binPath("klk!ndl");
    r.args = {"-q", "nodelist"};
    r.workDir = dir.str();
    r.timeout = 30s;
    ProgramResult res = runProgram(r);
    return res.exitCode == 0;
}

std::string callerByNodelist() {
    return "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n InBound ./inbound\n"
           " OutBound ./out 2\n Flags ./flags\n EmptyExit 5\n WaitMailer 60\n MaxTry 3\nEnd\n"
           "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:0\"\n Init \"ATZ^r\"\n"
           " DialPrefix \"ATD\"\n DialSuffix \"^r\"\nEnd\n"
           "Define EMSI\n Address 2:5020/1\nEnd\nComplete.\n";
}

} // namespace

TEST(IpNodelist, TwoMailersByNodelistEntryOnly) {
    struct Case {
        const char* name;
        const char* device; // of the waiting mailer, %d its port
        const char* flags;  // of its nodelist entry
        const char* logged; // the call line's transport
        bool v6;
    };
    const Case cases[] = {
        {"IPv4 raw", "tcp:127.0.0.1:%d", "IFC:127.0.0.1:%d", "127.0.0.1:%d [IFC]", false},
        {"IPv4 telnet", "telnet:127.0.0.1:%d", "ITN:%d,INA:127.0.0.1", "telnet:127.0.0.1:%d [ITN]",
         false},
        {"IPv6 raw", "tcp:[::1]:%d", "IFC:[::1]:%d", "[::1]:%d [IFC]", true},
        {"IPv6 telnet", "telnet:[::1]:%d", "ITN:[::1]:%d", "telnet:[::1]:%d [ITN]", true},
        // binkp is chosen over EMSI; the waiting mailer tells it by the first bytes
        {"IPv4 binkp", "tcp:127.0.0.1:%d", "IFC:127.0.0.1:1,IBN:127.0.0.1:%d", "127.0.0.1:%d [IBN]",
         false},
    };
    const std::string file = binaryContent();
    for (const Case& c : cases) {
        if (c.v6 && !ipv6Loopback()) {
            GTEST_LOG_(INFO) << "no ::1 here, skipped: " << c.name;
            continue;
        }
        const int port = freeLoopbackPort();
        auto fill = [port](const char* f) {
            char t[128];
            std::snprintf(t, sizeof t, f, port);
            return std::string(t);
        };
        TempDir waiting("kolok-ipw"), caller("kolok-ipc");
        std::string w = waitingConfig(static_cast<std::uint16_t>(port));
        w.replace(w.find("tcp:127.0.0.1:" + std::to_string(port)),
                  ("tcp:127.0.0.1:" + std::to_string(port)).size(), fill(c.device));
        waiting.write("Kolok!.Ctl", w);
        caller.write("Kolok!.Ctl", callerByNodelist());
        ASSERT_TRUE(indexNodelist(caller, nodelistWith(9999, "Waiting", fill(c.flags)))) << c.name;
        caller.write("data/blob.bin", file);
        caller.write(std::string(kToWaiting) + ".clo", caller / "data/blob.bin\n");

        BackgroundProgram waiter(mailerIn(waiting, 90s));
        std::this_thread::sleep_for(500ms);
        ProgramResult cr = runProgram(mailerIn(caller, 60s));
        waiting.write("flags/stop.flg", "");
        ProgramResult wr;
        EXPECT_TRUE(waiter.wait(20s, &wr));
        EXPECT_EQ(cr.exitCode, 5) << c.name << "\n" << logOf(caller);
        EXPECT_NE(logOf(caller).find(fill(c.logged)), std::string::npos) << c.name << "\n"
                                                                         << logOf(caller);
        EXPECT_TRUE(fs::exists(waiting / "inbound/blob.bin")) << c.name << "\n" << logOf(waiting);
        if (fs::exists(waiting / "inbound/blob.bin")) {
            EXPECT_TRUE(TempDir::readFile(waiting / "inbound/blob.bin") == file) << c.name;
        }
    }
}

namespace {

ProgramRun ifcicoTelnet(std::vector<std::string> args) {
    ProgramRun r = ifcicoScript(std::move(args), 40, 60s);
    r.env.push_back("IFCICO_TELNET=1");
    return r;
}

std::string ourTelnetConfig(std::uint16_t port) {
    std::string c = ifcicoPeerConfig(port, std::nullopt, "Kolok test", 6);
    const std::string tcp = "tcp:127.0.0.1:";
    c.replace(c.find(tcp), tcp.size(), "telnet:127.0.0.1:");
    return c;
}

std::string receivedBy(const TempDir& dir, const char* name) {
    for (const char* in : {"in", "inbound", "protinbound", "listinbound"})
        if (fs::exists(dir / in) && fs::exists(dir / (std::string(in) + "/" + name)))
            return TempDir::readFile(dir / (std::string(in) + "/" + name));
    return "<missing>";
}

} // namespace

// ifcico -t1 calls our telnet: line, and we call an ifcico -t1 by its ITN entry; files cross
// each way. ifcico's telnet mode neither doubles 0xFF nor takes it doubled, so the files hold
// no 0xFF (the relay test below checks IAC inside a transfer against our own peer).
// 1 Dec 2026 00:00 UTC.
const std::filesystem::file_time_type kFileTime = std::chrono::file_clock::from_sys(
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}});

TEST(IpNodelist, IfcicoInTelnetModeBothWays) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    std::string binary; // every byte value but 0xFF, ZDLE and flow control among them
    for (int i = 0; i < 8192; ++i)
        binary += static_cast<char>(i % 255);
    for (bool weCall : {false, true}) {
        TempDir ours("kolok-ift"), theirs("kolok-iftp");
        ASSERT_EQ(runProgram(ifcicoTelnet({"config", theirs.str(), kPeer + "@fidonet"})).exitCode,
                  0);
        ours.write("data/ours.txt", "text from kolok");
        ours.write("data/ours.bin", binary);
        theirs.write("files/theirs.txt", "text from ifcico");
        theirs.write("files/theirs.bin", binary);
        theirs.write("outbound/139c0001.flo",
                     theirs / "files/theirs.txt\n" + theirs / "files/theirs.bin\n");
        // ifcico's telnet layer does not double 0xFF: fixed file times keep the CRCs of the
        // file headers free of it (the data above avoids it).
        for (const std::string& f : {ours / "data/ours.txt", ours / "data/ours.bin",
                                     theirs / "files/theirs.txt", theirs / "files/theirs.bin"})
            std::filesystem::last_write_time(f, kFileTime);
        const int port = freeLoopbackPort();
        std::string log;
        if (!weCall) {
            ours.write("out/139c0002.flo", ours / "data/ours.txt\n" + ours / "data/ours.bin\n");
            ours.write("Kolok!.Ctl", ourTelnetConfig(static_cast<std::uint16_t>(port)));
            BackgroundProgram mailer(mailerIn(ours, 90s));
            std::this_thread::sleep_for(800ms);
            runProgram(ifcicoTelnet({"call", theirs.str(), std::to_string(port), kUs}));
            EXPECT_TRUE(waitFor(ours, "Конец, 2:5020/2", 20s));
            ours.write("flags/stop.flg", "");
            EXPECT_TRUE(mailer.wait(20s));
        } else {
            ours.write("out/139c0002.clo", ours / "data/ours.txt\n" + ours / "data/ours.bin\n");
            ours.write("Kolok!.Ctl",
                       "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n InBound ./in\n"
                       " OutBound ./out 2\n Flags ./flags\n EmptyExit 5\n WaitMailer 20\n"
                       " MaxTry 1\nEnd\n"
                       "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:0\"\n Init \"ATZ|\"\n"
                       " DialPrefix \"ATD\"\n DialSuffix \"|\"\nEnd\n"
                       "Define EMSI\n Address 2:5020/1\nEnd\nComplete.\n");
            ASSERT_TRUE(indexNodelist(
                ours,
                nodelistWith(2, "ifcico_peer", "ITN:" + std::to_string(port) + ",INA:127.0.0.1")));
            BackgroundProgram peer(ifcicoTelnet({"answer", theirs.str(), std::to_string(port)}));
            std::this_thread::sleep_for(500ms);
            ProgramResult r = runProgram(mailerIn(ours, 60s));
            EXPECT_EQ(r.exitCode, 5);
            EXPECT_TRUE(peer.wait(20s));
            EXPECT_NE(logOf(ours).find("telnet:127.0.0.1:" + std::to_string(port) + " [ITN]"),
                      std::string::npos)
                << logOf(ours);
        }
        log = logOf(ours) + "\n--- ifcico ---\n" + TempDir::readFile(theirs / "log");
        const char* way = weCall ? "we call" : "it calls";
        EXPECT_EQ(receivedBy(ours, "theirs.txt"), "text from ifcico") << way << "\n" << log;
        EXPECT_TRUE(receivedBy(ours, "theirs.bin") == binary) << way;
        EXPECT_EQ(receivedBy(theirs, "ours.txt"), "text from kolok") << way << "\n" << log;
        EXPECT_TRUE(receivedBy(theirs, "ours.bin") == binary) << way;
    }
}

namespace {

// A loopback relay that puts telnet commands into both directions every `every` bytes, each at
// a command boundary of the stream: NOP, a refused option request, a subnegotiation.
class IacRelay {
  public:
    IacRelay(std::uint16_t target, std::size_t every)
        : listen_(TcpSocket::listenLoopback(0)), target_(target), every_(every),
          thread_([this] { run(); }) {}
    ~IacRelay() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return listen_.localPort(); }
    std::uint64_t inserted() const { return inserted_; }

  private:
    struct Way {
        TelnetCodec state; // follows the stream to find the boundaries
        std::size_t count = 0;
        std::string queue;
    };
    void pass(const std::uint8_t* p, std::size_t n, Way& w) {
        static const std::string kCommands[] = {
            std::string("\xff\xf1", 2), std::string("\xff\xfd\x18", 3),
            std::string("\xff\xfa\x18\x00VT100\xff\xf0", 11), std::string("\xff\xfb\x01", 3)};
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = p[i];
            w.state.decode(&b, 1);
            w.state.replies().clear();
            w.queue += static_cast<char>(p[i]);
            if (++w.count % every_ == 0 && w.state.state() == TelnetCodec::State::Data) {
                w.queue += kCommands[inserted_ % 4];
                ++inserted_;
            }
        }
    }
    void run() {
        TcpSocket a, b;
        Way ab, ba;
        std::uint8_t buf[16384];
        while (!stop_) {
            if (!a.valid()) {
                a = listen_.accept();
                if (a.valid()) b = TcpSocket::connectLoopback(target_, 2000);
                if (!a.valid() || !b.valid()) {
                    a.close();
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
            }
            std::vector<SocketWait> w = {{a.fd(), true, !ab.queue.empty()},
                                         {b.fd(), true, !ba.queue.empty()}};
            waitSockets(w, 20);
            long n = a.receive(buf, sizeof buf);
            if (n > 0) pass(buf, static_cast<std::size_t>(n), ab);
            long m = b.receive(buf, sizeof buf);
            if (m > 0) pass(buf, static_cast<std::size_t>(m), ba);
            auto flush = [](const TcpSocket& s, std::string& q) {
                long k = s.send(reinterpret_cast<const std::uint8_t*>(q.data()), q.size());
                if (k > 0) q.erase(0, static_cast<std::size_t>(k));
            };
            flush(b, ab.queue);
            flush(a, ba.queue);
            if (n < 0 || m < 0) {
                a.close();
                b.close();
                ab = Way();
                ba = Way();
            }
        }
    }

    TcpSocket listen_;
    std::uint16_t target_;
    std::size_t every_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> inserted_{0};
    std::thread thread_;
};

} // namespace

// Telnet commands a relay puts into the middle of a Zmodem transfer, both ways, do not reach
// the sessions: the file with every byte value (0xFF doubled on the wire) arrives whole.
TEST(IpNodelist, IacInsideAZmodemTransferLeavesTheFileWhole) {
    const std::string file = binaryContent();
    const int port = freeLoopbackPort();
    IacRelay relay(static_cast<std::uint16_t>(port), 997);
    TempDir waiting("kolok-iacw"), caller("kolok-iacc");
    std::string w = waitingConfig(static_cast<std::uint16_t>(port));
    const std::string tcp = "tcp:127.0.0.1:";
    w.replace(w.find(tcp), tcp.size(), "telnet:127.0.0.1:");
    waiting.write("Kolok!.Ctl", w);
    caller.write("Kolok!.Ctl", callerByNodelist());
    ASSERT_TRUE(indexNodelist(
        caller, nodelistWith(9999, "Waiting", "ITN:127.0.0.1:" + std::to_string(relay.port()))));
    caller.write("data/blob.bin", file);
    caller.write(std::string(kToWaiting) + ".clo", caller / "data/blob.bin\n");
    BackgroundProgram waiter(mailerIn(waiting, 90s));
    std::this_thread::sleep_for(500ms);
    ProgramResult cr = runProgram(mailerIn(caller, 60s));
    waiting.write("flags/stop.flg", "");
    EXPECT_TRUE(waiter.wait(20s));
    EXPECT_EQ(cr.exitCode, 5) << logOf(caller) << "\n---\n" << logOf(waiting);
    EXPECT_GT(relay.inserted(), 50u);
    ASSERT_TRUE(fs::exists(waiting / "inbound/blob.bin")) << logOf(waiting);
    EXPECT_TRUE(TempDir::readFile(waiting / "inbound/blob.bin") == file);
}
