// Our mailer beside a real tosser: crashmail writes netmail and a file attach into our outbound,
// our mailer calls ifcico on loopback and delivers them, takes ifcico's mail and files in the
// same session, and crashmail tosses what arrived into its netmail area, a packet that came
// under a name already in the inbound included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "tests/integration/ifcico_peer.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kCrashmail = "/usr/bin/crashmail";
const char* const kCrashwrite = "/usr/bin/crashwrite";

ProgramResult run(const char* program, std::vector<std::string> args, const std::string& dir) {
    ProgramRun r;
    r.path = program;
    r.args = std::move(args);
    r.workDir = dir;
    r.timeout = 20s;
    return runProgram(r);
}

// crashmail for node 2:5020/1 with our inbound and outbound, routing 2:5020/2 direct;
// its netmail area is the MSG directory netmail/.
void writeCrashmailSettings(const TempDir& dir) {
    auto at = [&](const char* p) { return " \"" + dir / p + "\"\n"; };
    dir.write("cm/.keep", "");
    dir.write("crashmail.prefs",
              "LOGFILE" + at("cm/cm.log") + "INBOUND" + at("in") + "OUTBOUND" + at("out") +
                  "TEMPDIR" + at("cm") + "PACKETDIR" + at("cm") + "CREATEPKTDIR" + at("cm") +
                  "STATSFILE" + at("cm/stats") + "DUPEFILE \"" + dir / "cm/dupes" + "\" 200\n" +
                  "SYSOP \"Test Sysop\"\nDEFAULTZONE 2\nAKA " + kUs + "\nNODE " + kPeer +
                  " \"\" \"\"\nROUTE \"" + kPeer + "\" \"" + kPeer + "\" " + kUs +
                  "\nFILEATTACH \"*\"\nNETMAIL \"NETMAIL\" " + kUs + " MSG" + at("netmail") +
                  "AREA \"BAD\" " + kUs + " MSG" + at("bad"));
}

struct Netmail {
    std::string from, to, fromAddr, toAddr, subject, text;
    bool operator==(const Netmail&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Netmail& m) {
        return o << m.from << " (" << m.fromAddr << ") -> " << m.to << " (" << m.toAddr << ") \""
                 << m.subject << "\" [" << m.text << "]";
    }
};

// crashwrite puts a netmail packet into the empty directory dir; returns its path.
std::string crashwrite(const TempDir& base, const std::string& dir, const Netmail& m,
                       bool attach = false) {
    base.write(dir + "/text", m.text);
    std::vector<std::string> args = {
        "DIR", base / dir, "FROMNAME", m.from,    "FROMADDR", m.fromAddr, "TONAME",
        m.to,  "TOADDR",   m.toAddr,   "SUBJECT", m.subject,  "TEXT",     base / (dir + "/text")};
    if (attach) args.push_back("FILEATTACH");
    ProgramResult r = run(kCrashwrite, args, base.str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    fs::remove(base / (dir + "/text"));
    for (const auto& e : fs::directory_iterator(base / dir))
        if (e.path().extension() == ".pkt") return e.path().string();
    ADD_FAILURE() << "crashwrite wrote no packet: " << r.out;
    return {};
}

std::string cstr(const std::string& s, std::size_t at, std::size_t size) {
    const std::string f = s.substr(at, size);
    return f.substr(0, f.find('\0'));
}

// A stored message (*.MSG): the fixed header of 190 bytes (names, subject, date, then 16-bit
// words: times read, dest node, orig node, cost, orig net, dest net, dest zone, orig zone ...)
// and the text up to its NUL; kludge lines (^A...) are left out of the text, CRs made LFs.
Netmail readMsg(const std::string& path) {
    const std::string s = TempDir::readFile(path);
    if (s.size() < 190) return {};
    auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(s[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 8;
    };
    auto addr = [](unsigned zone, unsigned net, unsigned node) {
        return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
    };
    Netmail m{cstr(s, 0, 36),
              cstr(s, 36, 36),
              addr(word(178), word(172), word(168)),
              addr(word(176), word(174), word(166)),
              cstr(s, 72, 72),
              {}};
    const std::string body = s.substr(190, s.find('\0', 190) - 190);
    for (std::size_t at = 0; at < body.size();) {
        std::size_t end = body.find('\r', at);
        if (end == std::string::npos) end = body.size();
        if (body[at] != '\x01') m.text += body.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return m;
}

std::multiset<std::string> contentsIn(const std::string& dir) {
    std::multiset<std::string> r;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) r.insert(TempDir::readFile(e.path().string()));
    return r;
}

} // namespace

TEST(TosserCrashmail, MailOfTheTosserGoesOutAndWhatArrivesIsTossed) {
    if (::access(kCrashmail, X_OK) != 0 || ::access(kCrashwrite, X_OK) != 0)
        GTEST_SKIP() << "crashmail not installed";
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    TempDir ours("kolok-cm"), theirs("kolok-cmp");
    ProgramResult c =
        runProgram(ifcicoScript({"config", theirs.str(), kPeer + "@fidonet"}, 40, 20s));
    ASSERT_EQ(c.exitCode, 0) << c.err;
    writeCrashmailSettings(ours);

    // crashmail routes a netmail and a file attach for ifcico into our outbound; the attached
    // file lies in its inbound (ours).
    crashwrite(ours, "toss", {"Kolok Sysop", "Peer Sysop", kUs, kPeer, "To ifcico", "Hello.\n"});
    crashwrite(ours, "toss", {"Kolok Sysop", "Peer Sysop", kUs, kPeer, "report.txt", ""}, true);
    ours.write("in/report.txt", "A file attached by crashmail.\n");
    ProgramResult routed =
        run(kCrashmail, {"SETTINGS", "crashmail.prefs", "TOSSDIR", ours / "toss", "NOSECURITY"},
            ours.str());
    ASSERT_EQ(routed.exitCode, 0) << routed.out;
    std::multiset<std::string> sent = {"A file attached by crashmail.\n"};
    for (const char* f : {"out/139c0002.out", "out/139c0002.dut", "out/139c0002.dlo"}) {
        ASSERT_TRUE(fs::exists(ours / f)) << f << "\n" << routed.out;
        if (fs::path(f).extension() != ".dlo") sent.insert(ours.read(f));
    }

    // ifcico has a netmail packet and a file for us, and a second packet in its file list
    // whose name a packet left untossed in our inbound already has.
    const Netmail fromPeer{"Peer Sysop", "Kolok Sysop", kPeer, kUs, "From ifcico", "Hi.\nBye.\n"};
    fs::rename(crashwrite(theirs, "pkt1", fromPeer), theirs / "outbound/139c0001.out");
    const Netmail untossed{"Peer Sysop", "Kolok Sysop", kPeer, kUs, "Left untossed", "First.\n"};
    const std::string planted = crashwrite(ours, "pkt2", untossed);
    const std::string name = fs::path(planted).filename().string();
    fs::rename(planted, ours / ("in/" + name));
    const Netmail sameName{"Peer Sysop", "Kolok Sysop", kPeer, kUs, "Same name", "Second.\n"};
    theirs.write("files/notes.txt", "A file from ifcico.\n");
    fs::rename(crashwrite(theirs, "pkt3", sameName), theirs / ("files/" + name));
    theirs.write("outbound/139c0001.flo",
                 theirs / ("files/" + name) + "\n" + theirs / "files/notes.txt\n");

    // One call: our mailer ends by itself once its outbound is empty.
    const std::uint16_t peerPort = freeLoopbackPort();
    ours.write("Kolok!.Ctl",
               ifcicoPeerConfig(freeLoopbackPort(), peerPort, "Kolok test", 6, " EmptyExit 5\n"));
    BackgroundProgram peer(
        ifcicoScript({"answer", theirs.str(), std::to_string(peerPort)}, 40, 60s));
    std::this_thread::sleep_for(500ms);
    ProgramResult called = runProgram(mailerIn(ours, 60s));
    ProgramResult answered;
    EXPECT_TRUE(peer.wait(20s, &answered));
    const std::string ourLog = logOf(ours), peerLog = theirs.read("log");
    ASSERT_EQ(called.exitCode, 5) << ourLog << peerLog;

    std::multiset<std::string> got;
    for (const char* in : {"protinbound", "inbound", "listinbound"})
        got.merge(contentsIn(theirs / in));
    EXPECT_EQ(got, sent) << peerLog;
    for (const char* f :
         {"out/139c0002.out", "out/139c0002.dut", "out/139c0002.dlo", "in/report.txt"})
        EXPECT_FALSE(fs::exists(ours / f)) << f;

    std::set<std::string> packets;
    for (const auto& e : fs::directory_iterator(ours / "in"))
        if (e.is_regular_file()) packets.insert(e.path().filename().string());
    EXPECT_EQ(packets.size(), 4u) << ourLog;
    EXPECT_TRUE(packets.contains(name));
    EXPECT_EQ(ours.read("in/notes.txt"), "A file from ifcico.\n");
    for (const std::string& p : packets)
        if (p != "notes.txt") {
            EXPECT_EQ(fs::path(p).extension(), ".pkt") << p;
        }

    // crashmail tosses every packet of the inbound into its netmail area.
    ProgramResult tossed = run(kCrashmail, {"SETTINGS", "crashmail.prefs", "TOSS"}, ours.str());
    ASSERT_EQ(tossed.exitCode, 0) << tossed.out;
    std::map<std::string, Netmail> base;
    for (const auto& e : fs::directory_iterator(ours / "netmail")) {
        Netmail m = readMsg(e.path().string());
        base[m.subject] = m;
    }
    EXPECT_EQ(base.size(), 3u) << tossed.out;
    for (const Netmail& m : {fromPeer, untossed, sameName}) {
        SCOPED_TRACE(m.subject);
        EXPECT_EQ(base[m.subject], m);
    }
    for (const auto& e : fs::directory_iterator(ours / "in"))
        EXPECT_NE(e.path().extension(), ".pkt") << e.path();
}
