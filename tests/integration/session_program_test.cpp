// Two real mailers on their virtual modems over loopback: one calls the other and every kind of
// outbound entry crosses both ways (a netmail packet, a file list with a plain, a "#" and a "^"
// line, a crash packet, a file box file, and the hold packet waiting for the caller).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/cp866.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Mailer {
    std::string address; // "2:5020/1"
    std::string name;
    int port = 0;
};

// The configuration of one mailer; the peer's section (with its phone) makes it callable.
std::string config(const Mailer& self, const Mailer& peer, bool callPeer) {
    std::string c = "Define Miscellaneous\n"
                    " Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n Flags ./flags\n"
                    " InBound ./in\n Protected ./prot\n TBoxes ./tbox\n WaitMailer 20\n"
                    "End\n" +
                    vmodemSection(self.port, "|") + "Define EMSI\n Address " + self.address +
                    "\n System \"" + self.name + "\"\n SysOp \"Sysop of " + self.name +
                    "\"\nEnd\n"
                    "Define Process\n Flag stop.flg Exit 6\nEnd\n";
    if (callPeer)
        c += "Define " + peer.address + "\n Phone \"127.0.0.1:" + std::to_string(peer.port) +
             "\"\nEnd\n";
    return c + "Complete.\n";
}

// "2:5020/2" -> the outbound base name below ./out
std::string base(const std::string& address) {
    unsigned z, n, f;
    std::sscanf(address.c_str(), "%u:%u/%u", &z, &n, &f);
    char b[16];
    std::snprintf(b, sizeof b, "%04x%04x", n, f);
    return b;
}
std::string boxName(const std::string& address) {
    // zone, net and node in base 32 (two, three and three digits) + ".00"
    unsigned z, n, f;
    std::sscanf(address.c_str(), "%u:%u/%u", &z, &n, &f);
    const char* digits = "0123456789abcdefghijklmnopqrstuv";
    std::string s;
    s += digits[(z >> 5) & 31];
    s += digits[z & 31];
    for (unsigned v : {n, f})
        for (int shift : {10, 5, 0})
            s += digits[(v >> shift) & 31];
    return s + ".00";
}

void queueMail(const TempDir& dir, const std::string& peer, const std::string& tag) {
    const std::string b = "out/" + base(peer);
    dir.write(b + ".out", "netmail " + tag);
    dir.write("data/plain.txt", "plain " + tag);
    dir.write("data/trunc.txt", "truncated " + tag);
    dir.write("data/gone.zip", "deleted " + tag);
    dir.write(b + ".flo",
              dir / "data/plain.txt\n#" + dir / "data/trunc.txt\n^" + dir / "data/gone.zip\n");
    dir.write(b + ".cut", "crash " + tag);
    dir.write("tbox/" + boxName(peer) + "/box.txt", "box " + tag);
    dir.write(b + ".hut", "hold " + tag);
}

std::multiset<std::string> contentsIn(const std::string& dir) {
    std::multiset<std::string> r;
    if (!fs::exists(dir)) return r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) r.insert(TempDir::readFile(e.path().string()));
    return r;
}

int countExt(const std::string& dir, const std::string& ext) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ext) ++n;
    return n;
}

struct Counts {
    bool found = false;
    unsigned long fi = 0, fo = 0, bi = 0, bo = 0;
};
Counts endCounts(const std::string& log, const std::string& remote) {
    Counts c;
    std::smatch m;
    std::regex re("Конец, " + remote + ", [0-9:-]+, (\\d+)/(\\d+), (\\d+)/(\\d+)");
    if (std::regex_search(log, m, re)) {
        c.found = true;
        c.fi = std::stoul(m[1]);
        c.fo = std::stoul(m[2]);
        c.bi = std::stoul(m[3]);
        c.bo = std::stoul(m[4]);
    }
    return c;
}

void checkSender(const TempDir& dir, const std::string& peer) {
    const std::string b = dir / ("out/" + base(peer));
    EXPECT_EQ(TempDir::readFile(dir / "data/plain.txt").substr(0, 6), "plain ");
    EXPECT_TRUE(fs::exists(dir / "data/trunc.txt"));
    EXPECT_EQ(fs::file_size(dir / "data/trunc.txt"), 0u);
    EXPECT_FALSE(fs::exists(dir / "data/gone.zip"));
    for (const char* ext : {".out", ".flo", ".cut", ".xlo", ".inp", ".bsy"})
        EXPECT_FALSE(fs::exists(b + ext)) << ext;
    EXPECT_FALSE(fs::exists(dir / ("tbox/" + boxName(peer))));
}

std::multiset<std::string> sent(const std::string& tag, bool withHold) {
    std::multiset<std::string> s;
    for (const char* k : {"netmail ", "plain ", "truncated ", "deleted ", "crash ", "box "})
        s.insert(k + tag);
    if (withHold) s.insert("hold " + tag);
    return s;
}

void runPair(bool aCalls) {
    TempDir da("kolok-sa"), db("kolok-sb");
    Mailer a{"2:5020/1", "Alpha", freeLoopbackPort()}, b{"2:5020/2", "Beta", freeLoopbackPort()};
    da.write("Kolok!.Ctl", config(a, b, aCalls));
    db.write("Kolok!.Ctl", config(b, a, !aCalls));
    da.write("Kolok!.Pwd", b.address + " SECRET\nComplete.\n");
    db.write("Kolok!.Pwd", a.address + " SECRET\nComplete.\n");
    queueMail(da, b.address, "from A");
    queueMail(db, a.address, "from B");
    const TempDir& caller = aCalls ? da : db;
    const TempDir& answerer = aCalls ? db : da;
    const Mailer& callerM = aCalls ? a : b;
    const Mailer& answererM = aCalls ? b : a;

    BackgroundProgram answering(mailerIn(answerer, 90s));
    std::this_thread::sleep_for(300ms); // its modem listens once the port is open
    BackgroundProgram calling(mailerIn(caller, 90s));
    const bool callerDone = waitFor(caller, "Конец, " + answererM.address, 60s);
    const bool answererDone = waitFor(answerer, "Конец, " + callerM.address, 10s);
    caller.write("flags/stop.flg", "");
    answerer.write("flags/stop.flg", "");
    ProgramResult rc, ra;
    EXPECT_TRUE(calling.wait(20s, &rc));
    EXPECT_TRUE(answering.wait(20s, &ra));
    const std::string lc = logOf(caller), la = logOf(answerer);
    ASSERT_TRUE(callerDone) << lc;
    ASSERT_TRUE(answererDone) << la;
    EXPECT_EQ(rc.exitCode, 6) << rc.out;
    EXPECT_EQ(ra.exitCode, 6) << ra.out;

    const std::string callerTag = aCalls ? "from A" : "from B";
    const std::string answererTag = aCalls ? "from B" : "from A";
    // Password sessions: everything in the protected inbounds, the hold packet to the caller.
    EXPECT_EQ(contentsIn(answerer / "prot"), sent(callerTag, false)) << la;
    EXPECT_EQ(contentsIn(caller / "prot"), sent(answererTag, true)) << lc;
    EXPECT_TRUE(contentsIn(answerer / "in").empty());
    EXPECT_TRUE(contentsIn(caller / "in").empty());
    checkSender(caller, answererM.address);
    checkSender(answerer, callerM.address);
    EXPECT_TRUE(fs::exists(caller / ("out/" + base(answererM.address) + ".hut")));
    EXPECT_FALSE(fs::exists(answerer / ("out/" + base(callerM.address) + ".hut")));
    EXPECT_EQ(countExt(caller.str(), ".bsy"), 0);
    EXPECT_EQ(countExt(answerer.str(), ".bsy"), 0);

    const Counts cc = endCounts(lc, answererM.address), ca = endCounts(la, callerM.address);
    ASSERT_TRUE(cc.found && ca.found) << lc << la;
    EXPECT_EQ(cc.fo, 6u);
    EXPECT_EQ(cc.fi, 7u);
    EXPECT_EQ(cc.fo, ca.fi);
    EXPECT_EQ(cc.fi, ca.fo);
    EXPECT_EQ(cc.bo, ca.bi);
    EXPECT_EQ(cc.bi, ca.bo);
    EXPECT_NE(lc.find("Исходящая сессия"), std::string::npos);
    EXPECT_NE(la.find("Входящая сессия"), std::string::npos);
    EXPECT_NE(lc.find("Вызываю " + answererM.address + ", 127.0.0.1:"), std::string::npos) << lc;
    EXPECT_NE(lc.find("Zap для обмена"), std::string::npos) << lc;
    EXPECT_EQ(lc.find("SECRET"), std::string::npos);
    EXPECT_EQ(la.find("SECRET"), std::string::npos);
}

} // namespace

TEST(SessionProgram, AlphaCallsBeta) {
    runPair(true);
}
TEST(SessionProgram, BetaCallsAlpha) {
    runPair(false);
}
