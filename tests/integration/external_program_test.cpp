// The real mailer starting outside programs: a tosser (crashmail) after ifcico sent us mail,
// process items per received bundle, schedule events that wait or do not, ExecClose handing
// the port over, and a human caller given to the BBS program through the open line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/cp866.h"
#include "platform/tcp_socket.h"
#include "tests/integration/ifcico_peer.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/host_checks.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using kolok::test::descriptors;

namespace {

bool installed(const char* programs) {
    return std::system(("command -v " + std::string(programs) + " >/dev/null 2>&1").c_str()) == 0;
}

// The descriptors a program of ours got: 0, 1, 2, at most the line (a socket), and ls's own.
void expectOnlyTheLine(const std::string& listing, bool withLine) {
    int sockets = 0;
    for (const auto& [fd, target] : descriptors(listing)) {
        if (fd <= 2) continue;
        if (target.rfind("socket:", 0) == 0) {
            ++sockets;
            continue;
        }
        EXPECT_NE(target.find("/fd"), std::string::npos) << fd << " -> " << target << "\n"
                                                         << listing;
    }
    EXPECT_EQ(sockets, withLine ? 1 : 0) << listing;
}

// Our mailer for the ifcico peer with extra Process lines and sections.
std::string configWith(std::uint16_t port, const std::string& process,
                       const std::string& sections = "") {
    std::string c = ifcicoPeerConfig(port, std::nullopt, "Kolok test", 6);
    c.insert(c.find(" Flag stop.flg"), process);
    c.insert(c.find("Complete."), sections);
    return c;
}

// ifcico calls us with a netmail packet written by crashwrite and two echomail bundles; the
// After NetMail item tosses it with crashmail, the Online Mask item runs once per bundle, the
// Online Create item makes its flag.
TEST(ExternalPrograms, TosserRunsAfterTheSessionAndItemsPerBundle) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    if (!installed("crashmail crashwrite")) GTEST_SKIP() << "crashmail not installed";
    TempDir ours("kolok-toss"), theirs("kolok-tossp");
    ASSERT_EQ(
        runProgram(ifcicoScript({"config", theirs.str(), kPeer + "@fidonet"}, 40, 60s)).exitCode,
        0);
    // The netmail packet for us, as ifcico's outbound packet.
    theirs.write("text.txt", "Hello from the peer, tossed by crashmail.\n");
    theirs.write("pkt/.keep", "");
    ASSERT_EQ(std::system(("cd '" + theirs.str() +
                           "' && crashwrite DIR pkt FROMNAME Peer FROMADDR 2:5020/2 TONAME "
                           "'Test Sysop' TOADDR 2:5020/1 SUBJECT Hello TEXT text.txt >/dev/null")
                              .c_str()),
              0);
    for (const auto& e : fs::directory_iterator(theirs / "pkt"))
        if (e.path().extension() == ".pkt") fs::rename(e.path(), theirs / "outbound/139c0001.out");
    ASSERT_TRUE(fs::exists(theirs / "outbound/139c0001.out"));
    theirs.write("files/0000aaaa.mo0", "bundle one");
    theirs.write("files/0000aaab.tu1", "bundle two");
    theirs.write("outbound/139c0001.flo",
                 theirs / "files/0000aaaa.mo0\n" + theirs / "files/0000aaab.tu1\n");

    auto at = [&](const char* p) { return " \"" + ours / p + "\"\n"; };
    ours.write("cm/netmail/.keep", "");
    ours.write("cm/bad/.keep", "");
    ours.write("crashmail.prefs",
               "LOGFILE" + at("cm/cm.log") + "INBOUND" + at("in") + "OUTBOUND" + at("out") +
                   "TEMPDIR" + at("cm") + "PACKETDIR" + at("cm") + "CREATEPKTDIR" + at("cm") +
                   "STATSFILE" + at("cm/stats") + "DUPEFILE \"" + ours / "cm/dupes" + "\" 200\n" +
                   "SYSOP \"Test Sysop\"\nDEFAULTZONE 2\nAKA 2:5020/1\nNODE 2:5020/2 \"\" \"\"\n"
                   "NETMAIL \"NETMAIL\" 2:5020/1 MSG" +
                   at("cm/netmail") + "AREA \"BAD\" 2:5020/1 MSG" + at("cm/bad"));
    const std::uint16_t port = freeLoopbackPort();
    ours.write("Kolok!.Ctl",
               configWith(port, " Process Multi\n"
                                " After NetMail Exec \"crashmail SETTINGS crashmail.prefs TOSS\"\n"
                                " Online Mask \"\\.[mt][ou][0-9]$\" Exec \"echo %Name %Address "
                                "%Elapsed >> bundles.txt\"\n"
                                " Online NetMail Create \"netmail.flg\"\n"
                                " Online NetMail Exec \"ls -l /proc/self/fd > fds.txt\"\n"));
    BackgroundProgram mailer(mailerIn(ours, 90s));
    std::this_thread::sleep_for(800ms);
    runProgram(ifcicoScript({"call", theirs.str(), std::to_string(port), kUs}, 40, 60s));
    ASSERT_TRUE(waitFor(ours, "Конец, 2:5020/2", 30s)) << logOf(ours);
    ours.write("flags/stop.flg", "");
    ASSERT_TRUE(mailer.wait(30s));
    const std::string log = logOf(ours);

    // The tosser ran and the message is in its netmail area.
    EXPECT_NE(log.find("Выполняю `/bin/sh -c crashmail SETTINGS crashmail.prefs TOSS'"),
              std::string::npos)
        << log;
    std::string messages;
    for (const auto& e : fs::directory_iterator(ours / "cm/netmail"))
        if (e.path().extension() == ".msg") messages += TempDir::readFile(e.path().string());
    EXPECT_NE(messages.find("Hello from the peer, tossed by crashmail."), std::string::npos)
        << TempDir::readFile(ours / "cm/cm.log");
    // One run per bundle, with the file, the address and the elapsed seconds.
    std::istringstream runs(ours.read("bundles.txt"));
    std::vector<std::string> names;
    for (std::string line; std::getline(runs, line);) {
        std::istringstream words(line);
        std::string name, address, elapsed;
        words >> name >> address >> elapsed;
        names.push_back(fs::path(name).filename().string());
        EXPECT_EQ(address, "2:5020/2");
        EXPECT_FALSE(elapsed.empty());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0000aaaa.mo0", "0000aaab.tu1"})) << log;
    EXPECT_TRUE(fs::exists(ours / "flags/netmail.flg")) << log;
    EXPECT_NE(log.find("Создан флаг ./flags/netmail.flg"), std::string::npos) << log;
    // Online, during the session: the program has the line and nothing else of ours.
    expectOnlyTheLine(ours.read("fds.txt"), true);
}

std::string scheduleConfig(std::uint16_t port) {
    return "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n"
           " Flags ./flags\nEnd\n"
           "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:" +
           std::to_string(port) +
           "\"\n Init \"ATZ^r\"\n Answer \"ATA^r\"\nEnd\n"
           "Define EMSI\n Address 2:5020/1\nEnd\nComplete.\n";
}

// Exec is waited for: the next event follows it. Run is not: the next event runs at once,
// the program ends later and is reaped, leaving no zombie.
TEST(ExternalPrograms, ScheduleExecWaitsRunDoesNot) {
    TempDir dir("kolok-sched");
    dir.write("Kolok!.Ctl", scheduleConfig(freeLoopbackPort()));
    // Once the Run program has written its line, it must be gone soon: reaped, not a zombie.
    dir.write("last.sh", "for i in $(seq 100); do grep -q run order.txt && break; sleep 0.1; done\n"
                         "p=/proc/$(cat run.pid)/status\n"
                         "for i in $(seq 50); do [ -e $p ] || break; sleep 0.1; done\n"
                         "grep State $p >> state.txt 2>/dev/null; echo last >> order.txt\n");
    dir.write("Kolok!.Sch",
              "Force A 00:00 Exec \"sleep 0.5; echo exec >> order.txt\"\n"
              "Force B 00:00 Run \"echo $$ > run.pid; sleep 0.5; echo run >> order.txt\"\n"
              "Force C 00:00 Exec \"echo next >> order.txt\"\n"
              "Force D 00:00 Exec \"sh last.sh\"\n"
              "Force E 00:00 Exit 5\n");
    ProgramResult r = runProgram(mailerIn(dir, 30s));
    EXPECT_EQ(r.exitCode, 5) << logOf(dir);
    EXPECT_EQ(dir.read("order.txt"), "exec\nnext\nrun\nlast\n") << logOf(dir);
    EXPECT_EQ(dir.read("state.txt"), ""); // gone: neither running nor a zombie
    EXPECT_NE(logOf(dir).find("Выполняю `/bin/sh -c sleep 0.5; echo exec >> order.txt'"),
              std::string::npos);
}

// ExecClose: the port is free for the program while it runs (nobody listens on the virtual
// modem's port, "%Handle" is -1); afterwards the mailer has it again.
TEST(ExternalPrograms, ExecCloseHandsThePortOver) {
    if (!installed("socat")) GTEST_SKIP() << "socat not installed";
    TempDir dir("kolok-close");
    dir.write("Kolok!.Ctl", scheduleConfig(freeLoopbackPort()));
    dir.write("probe.sh",
              "port=${1##*:}\n"
              "if socat -u OPEN:/dev/null TCP:127.0.0.1:$port 2>/dev/null; then echo listening;"
              " else echo released; fi >> probe.txt\necho \"handle $2 port $1\" >> probe.txt\n");
    dir.write("Kolok!.Sch", "Force A 00:00 Exec /Close \"sh probe.sh %Port %Handle\"\n"
                            "Force B 00:00 Exec \"sh probe.sh %Port %Handle\"\n"
                            "Force C 00:00 Exit 5\n");
    ProgramResult r = runProgram(mailerIn(dir, 30s));
    EXPECT_EQ(r.exitCode, 5) << logOf(dir);
    const std::string probe = dir.read("probe.txt");
    std::istringstream lines(probe);
    std::string first, handle, second;
    std::getline(lines, first);
    std::getline(lines, handle);
    std::getline(lines, second);
    EXPECT_EQ(first, "released") << probe;
    EXPECT_EQ(handle.rfind("handle -1 port tcp:127.0.0.1:", 0), 0u) << probe;
    EXPECT_EQ(second, "listening") << probe;
}

// A caller on the virtual modem, in the role of a person at a terminal.
class Caller {
  public:
    explicit Caller(std::uint16_t port) {
        for (int i = 0; i < 50 && !socket_.valid(); ++i) {
            socket_ = TcpSocket::connectLoopback(port, 1000);
            if (!socket_.valid()) std::this_thread::sleep_for(100ms);
        }
    }
    bool connected() const { return socket_.valid(); }
    // Reads until text arrived (true), the line closed or the limit passed.
    bool readUntil(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end || !pump()) return false;
        }
        return true;
    }
    // Reads until the line is hung up; true when it was within the limit.
    bool readToHangUp(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (!pump()) return true;
        return false;
    }
    // Reads what arrives for a while.
    void readFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end && pump()) {
        }
    }
    void send(const std::string& text) {
        socket_.send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    const std::string& seen() const { return seen_; }

  private:
    bool pump() {
        std::vector<SocketWait> w(1);
        w[0].fd = socket_.fd();
        w[0].wantRead = true;
        waitSockets(w, 100);
        std::uint8_t buf[512];
        const long n = socket_.receive(buf, sizeof buf);
        if (n < 0) return false;
        seen_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        return true;
    }
    TcpSocket socket_;
    std::string seen_;
};

struct BbsRun {
    std::string seen, log, fds;
    bool hungUp = false;
};

BbsRun humanCall(bool bbsOn) {
    TempDir dir("kolok-bbs");
    const std::uint16_t port = freeLoopbackPort();
    // bash: dash takes only one-digit descriptors in redirections.
    dir.write("bbs.sh", "printf 'Welcome to the BBS, line %s at %s\\r\\n' \"$1\" \"$2\" >&$1\n"
                        "ls -l /proc/self/fd > fds.txt\n"
                        "IFS= read -r line <&$1\n"
                        "printf 'You said: %s\\r\\n' \"$line\" >&$1\n");
    dir.write("Kolok!.Ctl",
              configWith(port, "",
                         std::string("Define External\n BBS ") + (bbsOn ? "Yes" : "No") +
                             "\n Time CM\n RunBBS Exec \"bash bbs.sh %Handle %Baud\"\n"
                             "End\n"));
    BackgroundProgram mailer(mailerIn(dir, 60s));
    BbsRun run;
    {
        Caller caller(port);
        EXPECT_TRUE(caller.connected());
        if (caller.readUntil(bbsOn ? "press ESC twice" : "MAIL ONLY", 20s)) {
            caller.send("\x1b\x1b");
            if (bbsOn && caller.readUntil("Welcome to the BBS", 20s)) {
                caller.send("hello there\r\n");
                caller.readUntil("You said:", 10s);
            }
        }
        run.hungUp = caller.readToHangUp(20s);
        run.seen = caller.seen();
    }
    waitFor(dir, "Сессия не состоялась", 10s);
    dir.write("flags/stop.flg", "");
    EXPECT_TRUE(mailer.wait(20s));
    run.log = logOf(dir);
    run.fds = dir.read("fds.txt");
    return run;
}

TEST(ExternalPrograms, HumanCallerIsHandedToTheBbs) {
    BbsRun r = humanCall(true);
    EXPECT_NE(r.log.find("Звонил человек, вызов BBS"), std::string::npos) << r.log;
    EXPECT_NE(r.seen.find("\r\n\nLoading BBS please wait...\r\n\n"), std::string::npos) << r.seen;
    EXPECT_NE(r.seen.find("You said: hello there"), std::string::npos) << r.seen;
    // The program got the line's descriptor and the connect speed.
    const std::size_t w = r.seen.find("Welcome to the BBS, line ");
    ASSERT_NE(w, std::string::npos) << r.seen;
    EXPECT_EQ(r.seen.find("line -1"), std::string::npos) << r.seen;
    EXPECT_TRUE(r.hungUp);
    expectOnlyTheLine(r.fds, true);
}

TEST(ExternalPrograms, WithTheBbsOffTheCallerIsToldGoodBye) {
    BbsRun r = humanCall(false);
    EXPECT_NE(r.log.find("Звонил человек, BBS не доступна"), std::string::npos) << r.log;
    EXPECT_NE(r.seen.find("\r\n\nGood bye dear friend!\r\n\n"), std::string::npos) << r.seen;
    EXPECT_EQ(r.seen.find("Welcome to the BBS"), std::string::npos);
    EXPECT_TRUE(r.hungUp);
    EXPECT_EQ(r.fds, "");
}

} // namespace

namespace {

// A configured HandShake entry runs its program on the open line; with RetryAfterExtern on
// and the caller still there, the handshake starts again (the banner comes a second time).
TEST(ExternalPrograms, HandShakeEntryRunsAndTheHandshakeStartsAgain) {
    TempDir dir("kolok-hs");
    const std::uint16_t port = freeLoopbackPort();
    dir.write("Kolok!.Ctl",
              configWith(port, "",
                         "Define External\n HandShake \"LOGIN\" Exec \"echo %Handle >> hs.txt\"\n"
                         "End\n"));
    BackgroundProgram mailer(mailerIn(dir, 60s));
    std::string seen;
    {
        Caller caller(port);
        ASSERT_TRUE(caller.connected());
        ASSERT_TRUE(caller.readUntil("MAIL ONLY", 20s)) << caller.seen();
        caller.send("LOGIN");
        for (int i = 0; i < 100 && dir.read("hs.txt").empty(); ++i)
            std::this_thread::sleep_for(100ms);
        const std::size_t first = caller.seen().find("MAIL ONLY");
        const auto again = [&] { return caller.seen().find("MAIL ONLY", first + 1); };
        for (int i = 0; i < 100 && again() == std::string::npos; ++i)
            caller.readFor(100ms);
        EXPECT_NE(again(), std::string::npos) << caller.seen();
    }
    waitFor(dir, "Сессия не состоялась", 30s);
    dir.write("flags/stop.flg", "");
    EXPECT_TRUE(mailer.wait(20s));
    const std::string log = logOf(dir);
    EXPECT_NE(log.find("Внешнее соединение"), std::string::npos) << log;
    const std::string handle = dir.read("hs.txt");
    ASSERT_FALSE(handle.empty()) << log;
    EXPECT_NE(std::stoi(handle), -1);
}

// A Connect entry: the modem's answer equals its text, its program runs instead of a session.
TEST(ExternalPrograms, ConnectEntryRunsInsteadOfASession) {
    TempDir dir("kolok-conn");
    const std::uint16_t port = freeLoopbackPort();
    dir.write("Kolok!.Ctl",
              configWith(port, "",
                         "Define External\n Connect \"CONNECT 9600\" Exec \"echo %Baud > c.txt\"\n"
                         "End\n"));
    BackgroundProgram mailer(mailerIn(dir, 60s));
    {
        Caller caller(port);
        ASSERT_TRUE(caller.connected());
        for (int i = 0; i < 100 && dir.read("c.txt").empty(); ++i)
            std::this_thread::sleep_for(100ms);
    }
    dir.write("flags/stop.flg", "");
    EXPECT_TRUE(mailer.wait(20s));
    const std::string log = logOf(dir);
    EXPECT_EQ(dir.read("c.txt"), "9600\n") << log;
    EXPECT_EQ(log.find("Входящая сессия"), std::string::npos) << log;
}

} // namespace
