// Whole sessions between the real mailer on its virtual modem and ifcico on loopback: we call
// it and it calls us, with and without a session password; mail and files cross both ways and
// both logs agree on what was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/cp866.h"
#include "tests/integration/ifcico_peer.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

ProgramRun ifcico(std::vector<std::string> args) {
    return ifcicoScript(std::move(args), 40, 60s);
}

std::string ourConfig(std::uint16_t port, std::optional<std::uint16_t> peerPort) {
    return ifcicoPeerConfig(port, peerPort, "Kolok test", 6, " Protected ./prot\n");
}

std::multiset<std::string> contentsIn(const std::string& dir) {
    std::multiset<std::string> r;
    if (!fs::exists(dir)) return r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) r.insert(TempDir::readFile(e.path().string()));
    return r;
}

// Bytes ifcico logged as sent ("zmodem send ... (N bytes)") or received
// ("zmodem receive: "name" N bytes").
unsigned long ifcicoBytes(const std::string& log, bool received, int* files) {
    std::regex re(received ? "zmodem receive: \"[^\"]*\" (\\d+) bytes"
                           : "zmodem send \"[^\"]*\" as \"[^\"]*\" \\((\\d+) bytes\\)");
    unsigned long sum = 0;
    *files = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        sum += std::stoul((*it)[1]);
        ++*files;
    }
    return sum;
}

struct IfRun {
    TempDir ours{"kolok-if"}, theirs{"kolok-ifp"};
    std::string ourLog, peerLog;
};

void prepare(IfRun& r, bool password) {
    std::vector<std::string> cfg = {"config", r.theirs.str(), kPeer + "@fidonet"};
    if (password) {
        cfg.push_back(kUs);
        cfg.push_back("SECRET");
        r.ours.write("Kolok!.Pwd", kPeer + " SECRET\nComplete.\n");
    }
    ProgramResult c = runProgram(ifcico(cfg));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    // Ours for it: a netmail packet and a file list with a plain, a "#" and a "^" line.
    r.ours.write("out/139c0002.out", "netmail from kolok");
    r.ours.write("data/plain.txt", "plain from kolok");
    r.ours.write("data/trunc.txt", "truncated from kolok");
    r.ours.write("data/gone.zip", "deleted from kolok");
    r.ours.write("out/139c0002.flo", r.ours / "data/plain.txt\n#" + r.ours / "data/trunc.txt\n^" +
                                         r.ours / "data/gone.zip\n");
    // Its for us.
    r.theirs.write("outbound/139c0001.out", "netmail from ifcico");
    r.theirs.write("files/report.txt", "file from ifcico");
    r.theirs.write("outbound/139c0001.flo", r.theirs / "files/report.txt\n");
}

void check(IfRun& r, bool password) {
    const std::string ourIn = password ? "prot" : "in";
    EXPECT_EQ(contentsIn(r.ours / ourIn),
              (std::multiset<std::string>{"netmail from ifcico", "file from ifcico"}))
        << r.ourLog;
    std::multiset<std::string> got;
    // ifcico keeps what it receives as the caller or in a password session in its protected
    // inbound, the rest in the one for listed or unlisted systems.
    for (const char* in : {"protinbound", "inbound", "listinbound"})
        for (const auto& e : fs::directory_iterator(r.theirs / in))
            if (e.is_regular_file()) got.insert(TempDir::readFile(e.path().string()));
    EXPECT_EQ(got, (std::multiset<std::string>{"netmail from kolok", "plain from kolok",
                                               "truncated from kolok", "deleted from kolok"}))
        << r.peerLog;
    EXPECT_EQ(fs::file_size(r.ours / "data/trunc.txt"), 0u);
    EXPECT_FALSE(fs::exists(r.ours / "data/gone.zip"));
    EXPECT_TRUE(fs::exists(r.ours / "data/plain.txt"));
    for (const char* f : {"out/139c0002.out", "out/139c0002.flo", "out/139c0002.bsy"})
        EXPECT_FALSE(fs::exists(r.ours / f)) << f;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.ourLog, m,
                                  std::regex("Конец, 2:5020/2, [0-9:-]+, (\\d+)/(\\d+), "
                                             "(\\d+)/(\\d+)")))
        << r.ourLog;
    int peerIn = 0, peerOut = 0;
    const unsigned long peerGot = ifcicoBytes(r.peerLog, true, &peerIn);
    const unsigned long peerSent = ifcicoBytes(r.peerLog, false, &peerOut);
    EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(peerOut)) << r.peerLog;
    EXPECT_EQ(std::stoul(m[2]), static_cast<unsigned long>(peerIn)) << r.peerLog;
    EXPECT_EQ(std::stoul(m[3]), peerSent);
    EXPECT_EQ(std::stoul(m[4]), peerGot);
    EXPECT_NE(r.ourLog.find("Используем ZedZap для обмена"), std::string::npos) << r.ourLog;
    EXPECT_EQ(r.ourLog.find("SECRET"), std::string::npos);
    if (password) {
        EXPECT_NE(r.ourLog.find("Парольная сессия"), std::string::npos) << r.ourLog;
    }
}

class SessionIfcico : public ::testing::TestWithParam<bool> {};

// Our mailer waits on a free port, ifcico calls it once; then our mailer is stopped and both
// logs are kept in r. True when our log shows the session's end.
bool ifcicoCallsUs(IfRun& r) {
    const int port = freeLoopbackPort();
    r.ours.write("Kolok!.Ctl", ourConfig(port, std::nullopt));
    BackgroundProgram mailer(mailerIn(r.ours, 90s));
    std::this_thread::sleep_for(800ms);
    runProgram(ifcico({"call", r.theirs.str(), std::to_string(port), kUs}));
    const bool done = waitFor(r.ours, "Конец, 2:5020/2", 20s);
    r.ours.write("flags/stop.flg", "");
    ProgramResult mr;
    EXPECT_TRUE(mailer.wait(20s, &mr));
    r.ourLog = logOf(r.ours);
    r.peerLog = TempDir::readFile(r.theirs / "log");
    return done;
}

TEST_P(SessionIfcico, WeCallIt) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    const bool password = GetParam();
    IfRun r;
    prepare(r, password);
    const int peerPort = freeLoopbackPort();
    r.ours.write("Kolok!.Ctl", ourConfig(freeLoopbackPort(), peerPort));
    BackgroundProgram peer(ifcico({"answer", r.theirs.str(), std::to_string(peerPort)}));
    std::this_thread::sleep_for(500ms);
    BackgroundProgram mailer(mailerIn(r.ours, 90s));
    const bool done = waitFor(r.ours, "Конец, 2:5020/2", 60s);
    r.ours.write("flags/stop.flg", "");
    ProgramResult mr, pr;
    EXPECT_TRUE(mailer.wait(20s, &mr));
    EXPECT_TRUE(peer.wait(20s, &pr));
    r.ourLog = logOf(r.ours);
    r.peerLog = TempDir::readFile(r.theirs / "log");
    ASSERT_TRUE(done) << r.ourLog << r.peerLog;
    check(r, password);
}

TEST_P(SessionIfcico, ItCallsUs) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    const bool password = GetParam();
    IfRun r;
    prepare(r, password);
    ASSERT_TRUE(ifcicoCallsUs(r)) << r.ourLog << r.peerLog;
    check(r, password);
}

INSTANTIATE_TEST_SUITE_P(Password, SessionIfcico, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPassword" : "Open"; });

} // namespace

// ifcico calls with a wrong password: nothing of it is received and none of our mail goes out.
// (ifcico leaves at once on the HAT of our answer, so the security reply is not delivered to
// it; the reply itself is shown between two of our mailers.)
TEST(SessionIfcicoPassword, WrongPasswordReceivesAndSendsNothing) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    IfRun r;
    prepare(r, true);
    ProgramResult c =
        runProgram(ifcico({"config", r.theirs.str(), kPeer + "@fidonet", kUs, "WRONG"}));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    ASSERT_TRUE(ifcicoCallsUs(r)) << r.ourLog << r.peerLog;
    EXPECT_TRUE(contentsIn(r.ours / "in").empty()) << r.ourLog;
    EXPECT_TRUE(contentsIn(r.ours / "prot").empty()) << r.ourLog;
    EXPECT_NE(r.ourLog.find("Пароль для AKA 2:5020/2 не верен"), std::string::npos);
    EXPECT_NE(r.peerLog.find("remote refused us: traffic held"), std::string::npos) << r.peerLog;
    EXPECT_EQ(r.ourLog.find("WRONG"), std::string::npos);
    EXPECT_EQ(r.ourLog.find("SECRET"), std::string::npos);
    // Our mail for it stays for a session with the right password.
    EXPECT_TRUE(fs::exists(r.ours / "out/139c0002.out"));
    EXPECT_TRUE(fs::exists(r.ours / "out/139c0002.flo"));
}
