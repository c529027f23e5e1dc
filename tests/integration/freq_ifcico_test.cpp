// ifcico requests files from us: a request file in its outbound asks for an alias and a
// wildcard name; it receives the files and our reply netmail.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/integration/ifcico_peer.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/loopback_port.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(FreqIfcico, ItRequestsAnAliasAndAWildcardAndGetsThemWithTheReply) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    TempDir ours("kolok-ifq"), theirs("kolok-ifqp");
    ProgramResult c =
        runProgram(ifcicoScript({"config", theirs.str(), kPeer + "@fidonet"}, 40, 60s));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    const std::uint16_t port = freeLoopbackPort();
    std::string config = ifcicoPeerConfig(port, std::nullopt, "Kolok test", 6);
    config.erase(config.find("Complete."));
    config += "Define FREQ\n FREQ Yes\n Time CM\n Path ./pub\n Alias FILES ./bbs/allfiles.lst\n"
              " DaySize 100\nEnd\nComplete.\n";
    ours.write("Kolok!.Ctl", config);
    ours.write("bbs/allfiles.lst", "All our files.\n");
    ours.write("bbs/files.bbs", "ALLFILES.LST Every file of the system\n");
    ours.write("pub/NODELIST.Z99", std::string(2000, 'n'));
    ours.write("pub/nodelist.txt", "not requested");
    theirs.write("outbound/139c0001.req", "FILES\r\nNODELIST.Z*\r\n");

    BackgroundProgram mailer(mailerIn(ours, 90s));
    std::this_thread::sleep_for(800ms);
    runProgram(ifcicoScript({"call", theirs.str(), std::to_string(port), kUs}, 40, 60s));
    const bool done = waitFor(ours, "Конец, 2:5020/2", 20s);
    ours.write("flags/stop.flg", "");
    ProgramResult mr;
    EXPECT_TRUE(mailer.wait(20s, &mr));
    const std::string ourLog = logOf(ours), peerLog = TempDir::readFile(theirs / "log");
    ASSERT_TRUE(done) << ourLog;

    std::multiset<std::string> got;
    std::string reply;
    for (const char* in : {"protinbound", "inbound", "listinbound"})
        for (const auto& e : fs::directory_iterator(theirs / in)) {
            if (!e.is_regular_file()) continue;
            const std::string content = TempDir::readFile(e.path().string());
            if (content.find("Reply to Your FREQ") != std::string::npos)
                reply = content;
            else
                got.insert(content);
        }
    EXPECT_EQ(got, (std::multiset<std::string>{"All our files.\n", std::string(2000, 'n')}))
        << ourLog << peerLog;
    EXPECT_NE(reply.find("FILES as:\r\nallfiles.lst"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Every file of the system"), std::string::npos) << reply;
    EXPECT_NE(reply.find("NODELIST.Z* as:\r\nNODELIST.Z99"), std::string::npos) << reply;
    EXPECT_NE(reply.find("The following limits are active for 2:5020/2"), std::string::npos);
    EXPECT_NE(ourLog.find("Поиск `NODELIST.Z*'"), std::string::npos) << ourLog;
    // The request is gone, the limits base counts what was sent.
    for (const auto& e : fs::recursive_directory_iterator(ours / "in"))
        EXPECT_NE(e.path().extension(), ".req") << e.path();
    EXPECT_EQ(fs::file_size(ours / "Kolok!.Frq"), 40u);
}

} // namespace
