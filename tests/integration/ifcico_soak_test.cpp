// Sessions between the real mailer and ifcico through the fault relay, calling in turn (we call
// it, it calls us): before each session new mail is queued on both sides (a packet when none is
// waiting, files of random sizes in a file list with plain, "#" and "^" lines), some sessions
// run over a damaging line, and clean sessions at the end take what is left. Then every file
// queued on either side exists exactly once, byte-identical, at the other side; our sources are
// kept, emptied or gone as their lines said; both outbounds hold nothing more to send and no
// busy flag; every run of our mailer ended by its stop flag.
//
// KOLOK_IFCICO_SOAK=<sessions>: how many sessions with new mail (default 4; 0 skips), two clean
// ones follow; KOLOK_IFCICO_SOAK_SEED: the seed (default 1); KOLOK_IFCICO_SOAK_KEEP=<dir>: both
// sides' directories are copied there before the checks. Each session prints a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/cp866.h"
#include "tests/integration/ifcico_peer.h"
#include "tests/integration/soak_check.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/fault_relay.h"
#include "tests/support/host_checks.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kStopCode = 6;

ProgramRun script(std::vector<std::string> args) {
    return ifcicoScript(std::move(args), 60, 75s, "32"); // its Zmodem headers in its debug file
}

std::string ourConfig(std::uint16_t port, std::optional<std::uint16_t> peerPhone) {
    return ifcicoPeerConfig(port, peerPhone, "Kolok soak", kStopCode);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> busyFlags(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& [name, paths] : soak::filesUnder(dir)) {
        const std::string ext = fs::path(name).extension().string();
        if (ext == ".bsy" || ext == ".BSY") found.insert(found.end(), paths.begin(), paths.end());
    }
    return found;
}

// The answering ifcico runs under timeout(1), which passes SIGTERM on to socat and ifcico but
// cannot pass on the SIGKILL of BackgroundProgram's end: one still running when a check gives
// up is asked to end with SIGTERM first.
struct EndByTerm {
    BackgroundProgram& program;
    ~EndByTerm() {
        if (!program.wait(0ms)) {
            program.kill(SIGTERM);
            program.wait(5s);
        }
    }
};

// Files ifcico took as delivered on a header it misread. While it streams a file it reads what
// comes back; at times its debug file shows a ZRPOS hex header read ("**^XB09...") and then
// "zgethdr: ... ZRINIT" with the contents of a ZRINIT header received long before (it parses
// stale bytes of its input buffer). It then ends the file, logs it as sent and drops it from
// its outbound, while we have only a part of it (kept for a resume that never comes). The
// stale header was the second of two ZRINITs it had read in one piece; we no longer send a
// second one at the start (see the scripted case below), so a file taken so is a failure. The
// paths of the files it sent so are collected here from its debug file.
std::set<std::string> misreadAsDelivered(const std::string& debug) {
    std::set<std::string> files;
    std::ifstream in(debug, std::ios::binary);
    std::string line, sending;
    bool rposRead = false;
    while (std::getline(in, line)) {
        if (line.rfind("zmodem send \"", 0) == 0) {
            sending = line.substr(13, line.find('"', 13) - 13);
        } else if (line.rfind("read ", 0) == 0) {
            // (a header may come in several reads; a ZRINIT read ends the suspicion)
            if (line.find("\\030B01") != std::string::npos)
                rposRead = false;
            else if (line.find("**\\030B09") != std::string::npos)
                rposRead = true;
        } else if (line.rfind("zgethdr:", 0) == 0) {
            if (rposRead && line.find(" ZRINIT ") != std::string::npos) files.insert(sending);
            rposRead = false;
        }
    }
    return files;
}

std::string tail(const std::string& s, std::size_t n = 6000) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

TEST(IfcicoSoak, MailCrossesOnceWholeInBothCallingDirectionsThroughADamagingLine) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    const int sessions = soak::envNumber("KOLOK_IFCICO_SOAK", 4);
    if (sessions <= 0) GTEST_SKIP() << "KOLOK_IFCICO_SOAK=0";
    const int seed = soak::envNumber("KOLOK_IFCICO_SOAK_SEED", 1);
    std::mt19937 rng(static_cast<unsigned>(seed));

    TempDir ours("kolok-ifsoak"), theirs("kolok-ifsoakp");
    ProgramResult c = runProgram(script({"config", theirs.str(), kPeer + "@fidonet"}));
    ASSERT_EQ(c.exitCode, 0) << c.err;

    // ifcico answers on ifPort behind relayOut; we listen on ourPort behind relayIn.
    const std::uint16_t ourPort = freeLoopbackPort(), ifPort = freeLoopbackPort();
    FaultRelayOptions oo, oi;
    oo.targetPort = ifPort;
    oo.seed = static_cast<std::uint64_t>(seed);
    oi.targetPort = ourPort;
    oi.seed = static_cast<std::uint64_t>(seed) + 1000;
    FaultRelay relayOut(oo), relayIn(oi);
    ASSERT_TRUE(relayOut.start());
    ASSERT_TRUE(relayIn.start());
    ours.write("Call.Ctl", ourConfig(ourPort, relayOut.port()));
    ours.write("Answer.Ctl", ourConfig(ourPort, std::nullopt));
    fs::create_directories(ours / "out");
    fs::create_directories(ours / "flags");

    // A noisy line (flipped, dropped and duplicated bytes, stalls) and, on every other damaged
    // session, a cut as well at a chosen point of one direction. Without cuts the damage also
    // reaches the second half of a session, when the answering side sends.
    FaultProfile noisyLine, cleanLine;
    noisyLine.flipRate = 2e-6;
    noisyLine.dropRate = 5e-7;
    noisyLine.duplicateRate = 5e-7;
    noisyLine.stallRate = 2e-6;
    noisyLine.stallMs = 300;

    std::vector<soak::Queued> toIfcico, toUs;
    int counter = 0;
    auto queue = [&](const TempDir& side, const std::string& out, const std::string& stem,
                     std::vector<soak::Queued>& sent) {
        if (!fs::exists(side / (out + ".out"))) {
            // A packet: random contents (no one unpacks them), sent under a new name.
            soak::Queued q{soak::randomBytes(rng, 60 + rng() % 20000), 0, side / (out + ".out")};
            side.write(out + ".out", q.content);
            sent.push_back(q);
        }
        std::ofstream flo(side / (out + ".flo"), std::ios::app);
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%s%04d.bin", stem.c_str(), ++counter);
            sent.push_back(
                soak::queueFile(rng, flo, side / ("files/" + std::string(name)), 64, 1500000));
        }
    };

    const int drainSessions = 2;
    int damaged = 0, cut = 0;
    std::set<std::string> misread; // files ifcico dropped as sent on a misread header
    for (int s = 0; s < sessions + drainSessions; ++s) {
        if (s < sessions) {
            queue(ours, "out/139c0002", "k", toIfcico);
            queue(theirs, "outbound/139c0001", "i", toUs);
        }
        const bool weCall = s % 2 == 0;
        // A poll when nothing else is waiting, so that the call is made.
        if (weCall) std::ofstream(ours / "out/139c0002.flo", std::ios::app).close();
        // Damaged: sessions 1 2, 5 6, 9 10 ...; with a cut: 2 5, 10 13 ... (both calling
        // directions get both kinds).
        const bool harsh = s < sessions && (s % 4 == 1 || s % 4 == 2);
        const bool cutting = harsh && (damaged % 4 == 1 || damaged % 4 == 2);
        damaged += harsh;
        cut += cutting;
        FaultRelay& relay = weCall ? relayOut : relayIn;
        FaultProfile there = harsh ? noisyLine : cleanLine, back = there;
        if (cutting) (rng() % 2 ? there : back).cutAfter = 2000 + rng() % 1500000;
        relay.setFaults(there, back);

        SCOPED_TRACE("session " + std::to_string(s));
        const auto t0 = std::chrono::steady_clock::now();
        ProgramResult mr, pr;
        bool mailerEnded = false, peerEnded = false;
        if (weCall) {
            BackgroundProgram peer(script({"answer", theirs.str(), std::to_string(ifPort)}));
            EndByTerm endPeer{peer};
            ASSERT_TRUE(waitUntil([&] { return listening(ifPort); }, 10s)) << "ifcico not there";
            const std::uint64_t before = relayOut.stats().connections;
            BackgroundProgram mailer(mailerIn(ours, 180s, "Call.Ctl"));
            // The stop flag once the call is placed: the loop sees it after this session.
            EXPECT_TRUE(waitUntil([&] { return relayOut.stats().connections > before; }, 30s))
                << "no call made";
            ours.write("flags/stop.flg", "");
            mailerEnded = mailer.wait(150s, &mr);
            peerEnded = peer.wait(70s, &pr);
        } else {
            BackgroundProgram mailer(mailerIn(ours, 180s, "Answer.Ctl"));
            ASSERT_TRUE(waitUntil([&] { return listening(ourPort); }, 20s)) << "we do not listen";
            pr = runProgram(script({"call", theirs.str(), std::to_string(relayIn.port()), kUs}));
            peerEnded = !pr.timedOut;
            // A session still running ends first; the loop sees the flag after it.
            ours.write("flags/stop.flg", "");
            mailerEnded = mailer.wait(150s, &mr);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string log = utf8FromCp866(TempDir::readFile(ours / "Kolok!.Log"));
        ASSERT_TRUE(mailerEnded) << tail(log);
        EXPECT_EQ(mr.exitCode, kStopCode) << tail(log) << mr.err;
        EXPECT_TRUE(peerEnded) << "ifcico did not end: " << tail(theirs.read("log"));
        EXPECT_TRUE(busyFlags(ours / "out").empty()) << busyFlags(ours / "out")[0];
        if (peerEnded) {
            for (const std::string& f : misreadAsDelivered(theirs / "debug")) {
                ADD_FAILURE() << "session " << s << ": ifcico misread a ZRPOS as ZRINIT and took "
                              << f << " as sent";
                misread.insert(f);
            }
            fs::remove(theirs / "debug"); // a few MB a session
            EXPECT_TRUE(busyFlags(theirs / "outbound").empty())
                << busyFlags(theirs / "outbound")[0];
        }
        EXPECT_FALSE(fs::exists(ours / "flags/stop.flg"));
        std::printf("session %d (%s, %s line): %.1f s, ours exit %d, ifcico exit %d\n", s,
                    weCall ? "we call" : "ifcico calls",
                    cutting ? "noisy, cut"
                    : harsh ? "noisy"
                            : "clean",
                    seconds, mr.exitCode, pr.exitCode);
        std::fflush(stdout);
    }

    const std::string log = utf8FromCp866(TempDir::readFile(ours / "Kolok!.Log"));
    const std::string ifLog = theirs.read("log");
    // ifcico keeps a file that broke off in the "tmp" directory of the inbound it was receiving
    // into, and continues it only there: answering it receives into "inbound", calling into
    // "protinbound". A file cut while it answered and sent again while it called arrives whole
    // in the other directory and the partial one stays behind. Such a leftover must be the
    // start of a file queued for it; it is set aside, and the whole file must have arrived.
    int staleParts = 0;
    for (const char* in : {"inbound", "listinbound", "protinbound"})
        for (const auto& [name, paths] : soak::filesUnder(theirs / (std::string(in) + "/tmp")))
            for (const std::string& p : paths) {
                const std::string part = soak::readAll(p);
                bool prefix = false;
                for (const soak::Queued& q : toIfcico)
                    prefix |= part.size() < q.content.size() &&
                              q.content.compare(0, part.size(), part) == 0;
                EXPECT_TRUE(prefix) << "not the start of a file sent: " << p;
                fs::remove(p);
                ++staleParts;
            }
    {
        SCOPED_TRACE("ours -> ifcico");
        soak::expectArrivedOnceByContent(
            toIfcico, {theirs / "inbound", theirs / "listinbound", theirs / "protinbound"});
    }
    // (A file ifcico dropped on a misread header, already a failure above, may have arrived
    // only in part: the partial one is kept in our Temp and the file is set aside, so that the
    // checks below report the rest.)
    std::vector<soak::Queued> toUsChecked;
    for (const soak::Queued& q : toUs)
        if (!misread.count(q.source)) toUsChecked.push_back(q);
    for (const auto& [name, paths] : soak::filesUnder(ours / "in/Temp"))
        for (const std::string& p : paths) {
            const std::string part = soak::readAll(p);
            for (const soak::Queued& q : toUs)
                if (misread.count(q.source) && part.size() < q.content.size() &&
                    q.content.compare(0, part.size(), part) == 0)
                    fs::remove(p);
        }
    for (const soak::Queued& q : toUs)
        if (misread.count(q.source)) {
            int copies = 0;
            for (const auto& [name, paths] : soak::filesUnder(ours / "in"))
                for (const std::string& p : paths)
                    if (soak::readAll(p) == q.content) {
                        ++copies;
                        fs::remove(p);
                    }
            EXPECT_LE(copies, 1) << q.source;
        }
    {
        SCOPED_TRACE("ifcico -> ours");
        soak::expectArrivedOnceByContent(toUsChecked, {ours / "in"}, false);
    }
    soak::expectOutboundDrained(ours / "out");
    // ifcico's outbound: nothing left for us, no busy flag of its own.
    for (const auto& [name, paths] : soak::filesUnder(theirs / "outbound")) {
        const std::string ext = fs::path(name).extension().string();
        EXPECT_TRUE(ext == ".sts") << "left in ifcico's outbound: " << paths[0] << "\n"
                                   << tail(ifLog);
    }
    if (const char* keep = std::getenv("KOLOK_IFCICO_SOAK_KEEP"); keep && *keep) {
        fs::create_directories(keep);
        fs::copy(ours.path(), fs::path(keep) / "ours", fs::copy_options::recursive);
        fs::copy(theirs.path(), fs::path(keep) / "ifcico", fs::copy_options::recursive);
    }
    if (HasFailure()) {
        std::printf("--- our log\n%s\n--- ifcico log\n%s\n", tail(log, 20000).c_str(),
                    tail(ifLog, 20000).c_str());
    }
    std::printf(
        "%d sessions (%d over a noisy line, %d of them cut), %zu files to ifcico (%d partial ones "
        "left by it in its tmp), %zu to us (%zu dropped by it on a misread header)\n"
        "we call:\n%sifcico calls:\n%s",
        sessions + drainSessions, damaged, cut, toIfcico.size(), staleParts, toUs.size(),
        misread.size(), relayOut.stats().summary().c_str(), relayIn.stats().summary().c_str());
}

// While ifcico streams a file it takes in what comes back (our ZRPOS after a damaged subpacket),
// but then looks for the header at the offset of its input buffer where the header before it
// ended, over as many bytes as it just read: it finds what an earlier, longer read left there.
// When it had read our opening ZRINIT twice in one piece, the second one is still there, and it
// ends the file as delivered and drops it, while we hold only a part. Scripted here: one data
// byte damaged on the way to us, our first ZRINIT held until a second could have followed, our
// ZRPOS reaching ifcico in one piece with the rest held back from a chosen byte on. The file
// must arrive whole and ifcico must not have parsed a ZRINIT out of a ZRPOS.
TEST(IfcicoSoak, AnAnswerReadWhileItStreamsIsNotTakenForTheEndOfTheFile) {
    if (!ifcicoInstalled()) GTEST_SKIP() << "ifcico or socat not installed";
    const struct {
        const char* name;
        int heldFrom; // bytes of the ZRPOS after its type that reach ifcico at first
    } cases[] = {{"up to its LF", 14}, {"whole", 15}, {"and the next one's first byte", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir ours("kolok-ifstale"), theirs("kolok-ifstalep");
        ProgramResult cfg = runProgram(script({"config", theirs.str(), kPeer + "@fidonet"}));
        ASSERT_EQ(cfg.exitCode, 0) << cfg.err;
        std::mt19937 rng(5);
        const std::string data = soak::randomBytes(rng, 600000);
        theirs.write("files/big.bin", data);
        theirs.write("outbound/139c0001.flo", theirs / "files/big.bin\n");

        const std::uint16_t ourPort = freeLoopbackPort();
        FaultRelayOptions o;
        o.targetPort = ourPort;
        std::uint64_t in = 0;
        o.toTarget.script = [in](std::uint8_t& b) mutable {
            if (++in == 300000) b ^= 0x04; // a subpacket of the file, damaged
            return 1;
        };
        struct Back {
            std::string last;   // the last bytes passed
            int stage = 0;      // 0 EMSI, 1 our EMSI_DAT, 2 after it, 3 ZRINIT held
            int zrpos = 0;      // our ZRPOS headers passed
            int countdown = -1; // bytes of the split ZRPOS until the hold
        };
        auto back = std::make_shared<Back>();
        o.fromTarget.script = [back, held = c.heldFrom](std::uint8_t& b) {
            Back& k = *back;
            k.last.push_back(static_cast<char>(b));
            if (k.last.size() > 8) k.last.erase(0, 1);
            if (k.stage == 0 && k.last == "EMSI_DAT") {
                k.stage = 1;
            } else if (k.stage == 1 && b == '\r') {
                k.stage = 2;
            } else if (k.stage == 2 && b == '*') {
                k.stage = 3;
                return -300; // the first ZRINIT waits
            }
            if (k.last.size() >= 5 &&
                k.last.compare(k.last.size() - 5, 5,
                               "*\x18"
                               "B09") == 0 &&
                ++k.zrpos == 2) // the first after ZRPOS 0
                k.countdown = held;
            if (k.countdown >= 0 && k.countdown-- == 0) return -300;
            return 1;
        };
        FaultRelay relay(o);
        ASSERT_TRUE(relay.start());
        ours.write("Answer.Ctl", ourConfig(ourPort, std::nullopt));
        fs::create_directories(ours / "out");
        fs::create_directories(ours / "flags");
        BackgroundProgram mailer(mailerIn(ours, 120s, "Answer.Ctl"));
        ASSERT_TRUE(waitUntil([&] { return listening(ourPort); }, 20s)) << "we do not listen";
        ProgramResult pr =
            runProgram(script({"call", theirs.str(), std::to_string(relay.port()), kUs}));
        ours.write("flags/stop.flg", "");
        ProgramResult mr;
        ASSERT_TRUE(mailer.wait(60s, &mr));
        const std::string log = utf8FromCp866(TempDir::readFile(ours / "Kolok!.Log"));
        EXPECT_TRUE(back->stage == 3 && back->zrpos >= 2) << "not as scripted\n" << tail(log);
        EXPECT_TRUE(misreadAsDelivered(theirs / "debug").empty()) << tail(theirs.read("log"));
        const std::string got = TempDir::readFile(ours / "in/big.bin");
        EXPECT_TRUE(got == data) << got.size() << " bytes arrived\n" << tail(log);
        EXPECT_FALSE(fs::exists(theirs / "outbound/139c0001.flo"));
        EXPECT_EQ(mr.exitCode, kStopCode);
    }
}

} // namespace
