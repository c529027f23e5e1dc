// Two mailers as separate, long-running kolok!2 processes, each waiting for calls and calling
// the other, exchange mail through one fault relay per direction while the test keeps queueing
// new mail into both outbounds as a tosser would: mail packets (normal and crash), file lists
// with plain, "#" and "^" lines (some naming echomail bundles, which the splitter moves into
// the boxes meanwhile), file boxes, files of random sizes up to a few MB, and file requests,
// which the other side's request server answers on a thread of its own while the session
// goes on; an After process item records every received file and an Online one makes a flag
// when mail has come. A seeded
// draw makes about every other connection a damaging one (flipped, dropped and duplicated
// bytes, stalls, cuts at random points); at the end the line is clean until everything has
// gone. Then every queued file exists exactly once in the other side's inbound, byte-identical,
// its source kept, emptied or removed as its line said, every requested file exactly once in
// the requester's, with a reply netmail, the process item saw every received file once, the
// outbounds hold nothing more, no
// busy flag remains, both programs end with the stop flag's exit code and no sanitizer report,
// and their descriptor count and resident size stayed flat after the warm-up.
//
// KOLOK_PROCESS_SOAK=<sessions> (default 20; 0 skips): new mail is queued on both sides
// after every call until that many sessions ran; KOLOK_PROCESS_SOAK_SEED (default 1). One line
// per round of new mail and a summary are printed; KOLOK_PROCESS_SOAK_LOGS=<dir> keeps both
// logs there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/address.h"
#include "mailflow/outbound.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/integration/soak_check.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/fault_relay.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mailer_config.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace kolok::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int count(const std::string& text, const char* cp866) {
    int n = 0;
    const std::string part = cp866;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string lowered(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string tail(const std::string& text, std::size_t n) {
    return utf8FromCp866(text.size() > n ? text.substr(text.size() - n) : text);
}

// One mailer: its directory, the port its virtual modem listens on, what was queued for the
// other side. Side A keeps partial files in a resume base, side B beside their names.
struct Side {
    Side(const char* name, FIDOAddress own, FIDOAddress peer)
        : name(name), own(own), peer(peer), dir(std::string("kolok-psoak-") + name),
          port(freeLoopbackPort()) {}

    // circle: the pause between passes of the main loop, "longest shortest" in seconds.
    std::string config(std::uint16_t relayPort, bool resumeBase, const char* circle) const {
        return "Define Miscellaneous\n Circle " + std::string(circle) +
               "\n ReScan 1\n LogName Kolok!.Log\n"
               " InBound ./inbound\n OutBound ./out 2\n Flags ./flags\n TBoxes ./tbox\n"
               " WaitMailer 20\n BSYCheck 5\n" +
               std::string(resumeBase ? " BaseName ./Kolok!.Rsm\n" : "") + "End\n" +
               vmodemSection(port) + "Define EMSI\n Address " + own.text() +
               "\nEnd\n"
               "Define Process\n Process Multi\n"
               " After Mask \".*\" Exec \"echo %Name >>received.txt\"\n"
               " Online NetMail Create \"mail.flg\"\n Flag stop.flg Exit 4\nEnd\n"
               // Requests are answered from ./pub while the session sends other mail.
               "Define FREQ\n FREQ Yes\n Time CM\n Path ./pub\n ASyncProcessor Yes\nEnd\n"
               // Listed bundles above 16 kB move into the boxes while the sessions run.
               "Define EchoSplit\n Size 16\n Circle 1\n Delete No\nEnd\n"
               "Define " +
               peer.text() + "\n Phone \"127.0.0.1:" + std::to_string(relayPort) +
               "\"\n Time CM\nEnd\nComplete.\n";
    }

    // This side's outbound files for the other side, without extension.
    std::string base() const {
        char b[16];
        std::snprintf(b, sizeof b, "%04x%04x", peer.net, peer.node);
        return (dir.path() / "out" / b).string();
    }
    std::string box(char suffix) const {
        return (dir.path() / "tbox" / (*tboxName(peer) + (suffix ? std::string(1, suffix) : "")))
            .string();
    }

    std::string name;
    FIDOAddress own, peer;
    TempDir dir;
    std::uint16_t port;
    std::unique_ptr<BackgroundProgram> program;
    std::map<std::string, soak::Queued> files; // for the other side, by the name they are sent as
    std::vector<std::string> packets;          // for the other side, whole
    std::map<std::string, std::size_t> openPacket; // extension -> index of the packet growing
    std::map<std::string, std::string> requested;  // from the other side's ./pub, by name
    int badRequests = 0;                           // names the other side has not
    std::uint64_t queuedBytes = 0;
    long rss0 = -1, rss1 = -1;
    int fd0 = -1, fd1 = -1;
};

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Mostly small files, some of a few hundred kB, now and then one of up to `large` bytes.
std::size_t fileSize(std::mt19937_64& rng, std::size_t large) {
    const unsigned r = static_cast<unsigned>(rng() % 100);
    if (r < 55) return 1 + rng() % 32768;
    if (r < 85) return 32768 + rng() % (256 * 1024);
    if (r < 97) return 256 * 1024 + rng() % (768 * 1024);
    return 1024 * 1024 + rng() % (large - 1024 * 1024);
}

// The busy flag of the other side's address, taken as other FTN programs take it: created
// exclusively under its lower-case name, waited for while someone holds it.
bool takeBusy(const Side& s, std::string& why) {
    const std::string flag = s.base() + ".bsy";
    fs::create_directories(s.dir / "out");
    const std::uint64_t end = monotonicMs() + 120000;
    while (monotonicMs() < end) {
        int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) {
            why = flag + ": " + std::strerror(errno);
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    why = flag + " held for 120 s";
    return false;
}

// Queues new mail for the other side the way a tosser does: the files named in lists are
// written first; then, under the busy flag, the lines that name them are appended to the lists,
// a packet still waiting grows (a new one is made otherwise) and a file goes into a box. Now and
// then a file is put into the other side's ./pub (described in its files.bbs) and requested.
bool queueMail(Side& s, const Side& server, std::mt19937_64& rng, int& counter, std::size_t large,
               std::string& why) {
    const std::string filesDir = s.dir / "files";
    fs::create_directories(filesDir);
    std::map<char, std::string> lines; // list letter -> lines to append
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
        // About every third file is an echomail bundle ("a12.mo3"); names arrive in lower
        // case, whichever case the splitter gave them in the box.
        const bool bundle = rng() % 3 == 0;
        const char* days[] = {".mo", ".tu", ".we"};
        const std::string name =
            s.name + std::to_string(++counter) +
            (bundle ? days[rng() % 3] + std::string(1, static_cast<char>('0' + rng() % 10))
                    : std::string(".bin"));
        const std::string path = filesDir + "/" + name;
        const std::string content = randomBytes(rng, fileSize(rng, large));
        std::ofstream(path, std::ios::binary) << content;
        const char marks[] = {' ', '#', '^'};
        const char mark = marks[rng() % 3];
        const char letter = rng() % 2 ? 'f' : 'c';
        lines[letter] += (mark == ' ' ? "" : std::string(1, mark)) + path + "\r\n";
        s.files[name] = soak::Queued{content, mark, path};
        s.queuedBytes += content.size();
    }
    std::string packetExt, chunk;
    if (rng() % 3 != 0) {
        packetExt = rng() % 2 ? "out" : "cut";
        chunk = "packet part " + s.name + std::to_string(++counter) + "\n" +
                randomBytes(rng, 60 + rng() % 65536);
    }
    std::string boxName, boxDir, staged;
    if (rng() % 2) {
        boxDir = s.box(rng() % 2 ? 'c' : 0);
        boxName = s.name + std::to_string(++counter) + ".box";
        staged = filesDir + "/" + boxName + ".new";
        const std::string content = randomBytes(rng, fileSize(rng, large));
        std::ofstream(staged, std::ios::binary) << content;
        s.files[boxName] = soak::Queued{content, '^', boxDir + "/" + boxName};
        s.queuedBytes += content.size();
    }

    std::string request;
    if (rng() % 3 == 0) {
        const std::string pub = server.dir / "pub";
        fs::create_directories(pub);
        const std::string name = "q" + s.name + std::to_string(++counter) + ".dat";
        const std::string content = randomBytes(rng, 1 + rng() % (512 * 1024));
        std::ofstream(pub + "/" + name, std::ios::binary) << content;
        std::ofstream(pub + "/files.bbs", std::ios::app | std::ios::binary)
            << name << "  Requested by " << s.name << "\r\n   on the soak's line\r\n";
        s.requested[name] = content;
        request = name + "\r\n";
        if (rng() % 4 == 0) {
            request += "nosuch" + std::to_string(++counter) + ".zip !password\r\n";
            ++s.badRequests;
        }
    }

    if (!takeBusy(s, why)) return false;
    if (!request.empty())
        std::ofstream(s.base() + ".req", std::ios::app | std::ios::binary) << request;
    for (const auto& [letter, text] : lines)
        std::ofstream(s.base() + "." + letter + "lo", std::ios::app | std::ios::binary) << text;
    if (!chunk.empty()) {
        const std::string path = s.base() + "." + packetExt;
        auto open = s.openPacket.find(packetExt);
        if (fs::exists(path) && open != s.openPacket.end()) {
            s.packets[open->second] += chunk; // not sent yet: appended to, as tossers do
        } else {
            s.openPacket[packetExt] = s.packets.size();
            s.packets.push_back(chunk);
        }
        std::ofstream(path, std::ios::app | std::ios::binary) << chunk;
        s.queuedBytes += chunk.size();
    }
    if (!boxName.empty()) {
        fs::create_directories(boxDir);
        fs::rename(staged, boxDir + "/" + boxName);
    }
    if (::unlink((s.base() + ".bsy").c_str()) != 0) {
        why = "cannot remove our busy flag: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// A request waits like hold mail; and an answering side does not send it (the caller takes no
// requests). So while one waits, the requester keeps a poll for the other side, as a request
// program does.
bool keepPolling(const Side& s, std::string& why) {
    if (!fs::exists(s.base() + ".req") || fs::exists(s.base() + ".flo")) return true;
    if (!takeBusy(s, why)) return false;
    if (fs::exists(s.base() + ".req"))
        std::ofstream(s.base() + ".flo", std::ios::app | std::ios::binary).flush();
    if (::unlink((s.base() + ".bsy").c_str()) != 0) {
        why = "cannot remove our busy flag: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// A look at directories the mailers are changing may meet a file or box that has just gone;
// it is taken again.
template <class Look> auto retried(Look look) {
    for (int tries = 1;; ++tries) {
        try {
            return look();
        } catch (const fs::filesystem_error&) {
            if (tries == 50) throw;
            std::this_thread::sleep_for(10ms);
        }
    }
}

// What still waits in a side's outbound and boxes (try counters aside), one name a line.
std::string waiting(const Side& s) {
    return retried([&] {
        std::string out;
        for (const char* d : {"out", "tbox"})
            for (const auto& [name, paths] : soak::filesUnder(s.dir / d))
                if (fs::path(name).extension() != ".try")
                    for (const std::string& p : paths)
                        out += "  " + p + " (" + std::to_string(fs::file_size(p)) + " bytes)\n";
        return out;
    });
}

// Queued files of one side that are not yet in the other side's inbound, and files the other
// side requested that are not yet in its own.
int missing(const Side& from, const Side& to) {
    auto found = retried([&] { return soak::filesUnder(to.dir / "inbound"); });
    int n = 0;
    for (const auto& [name, q] : from.files)
        n += !found.count(name);
    for (const auto& [name, content] : to.requested)
        n += !found.count(name);
    return n;
}

// Sessions begun as a log tells them, read on from where the last look ended.
class SessionCount {
  public:
    explicit SessionCount(std::string path) : path_(std::move(path)) {}
    int now() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += more.size();
        partial_ += more;
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view line(partial_.data() + start, end - start);
            for (const char* begun : {"Исходящая сессия"_cp, "Входящая сессия"_cp})
                sessions_ += line.find(begun) != std::string_view::npos;
        }
        partial_.erase(0, start);
        return sessions_;
    }

  private:
    std::string path_, partial_;
    std::size_t offset_ = 0;
    int sessions_ = 0;
};

// A received mail packet: the sender names it after the time, "%08lx.pkt", and a duplicate
// name moves its extension on ("PKU" ...).
bool packetName(const std::string& name) {
    if (name.size() != 12 || name[8] != '.' || (name[9] != 'p' && name[9] != 'P')) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Every file queued exists exactly once under the name it was sent as in `inbound`, whole,
// its source as its mark says; every packet queued (by content: packets travel under names of
// their own) arrived exactly once; every file requested by the receiving side arrived exactly
// once, whole, and was named in a reply netmail, which are the only other packets; nothing
// else arrived. Returns the bytes checked.
std::uint64_t expectDelivered(const std::map<std::string, soak::Queued>& files,
                              const std::vector<std::string>& packets, const Side& receiver) {
    const std::string inbound = receiver.dir / "inbound";
    std::uint64_t bytes = 0;
    auto found = soak::filesUnder(inbound);
    for (const auto& [name, content] : receiver.requested) {
        SCOPED_TRACE("requested " + name);
        auto it = found.find(name);
        const std::size_t copies = it == found.end() ? 0 : it->second.size();
        EXPECT_EQ(copies, 1u) << "in " << inbound;
        if (copies != 1) continue;
        EXPECT_TRUE(soak::readAll(it->second[0]) == content) << "differs: " << it->second[0];
        bytes += content.size();
    }
    for (const auto& [name, q] : files) {
        SCOPED_TRACE(name);
        auto it = found.find(name);
        const std::size_t copies = it == found.end() ? 0 : it->second.size();
        EXPECT_EQ(copies, 1u) << "in " << inbound;
        if (copies != 1) continue;
        EXPECT_TRUE(soak::readAll(it->second[0]) == q.content) << "differs: " << it->second[0];
        soak::expectSourceAsMarked(q);
        bytes += q.content.size();
    }
    std::map<std::string, int> arrived; // packet content -> copies
    for (const auto& [name, paths] : found) {
        if (files.count(name) || receiver.requested.count(name)) continue;
        if (packetName(name)) {
            for (const std::string& p : paths)
                ++arrived[soak::readAll(p)];
            continue;
        }
        ADD_FAILURE() << "unexpected " << paths[0];
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto it = arrived.find(packets[i]);
        EXPECT_EQ(it == arrived.end() ? 0 : it->second, 1)
            << "packet " << i << " of " << packets[i].size() << " bytes in " << inbound;
        if (it == arrived.end()) continue;
        bytes += packets[i].size();
        arrived.erase(it);
    }
    std::map<std::string, int> replied; // requested name -> replies naming it
    for (const auto& [content, copies] : arrived) {
        if (content.find("Reply to Your FREQ") == std::string::npos) {
            ADD_FAILURE() << copies << " packet(s) of " << content.size()
                          << " bytes that nobody queued in " << inbound;
            continue;
        }
        for (const auto& [name, data] : receiver.requested)
            if (content.find(name) != std::string::npos) replied[name] += copies;
    }
    for (const auto& [name, data] : receiver.requested)
        EXPECT_GE(replied[name], 1) << "no reply netmail names " << name << " in " << inbound;
    return bytes;
}

struct Sample {
    long rss = -1;
    int fds = -1;
};

Sample sample(const Side& s) {
    return Sample{soak::residentKb(s.program->pid()), soak::descriptors(s.program->pid())};
}

// Under ThreadSanitizer the resident size also holds the shadow and the metadata of memory the
// allocator hands out for the first time; it grows by a few MB over a soak without any leak.
#if defined(__SANITIZE_THREAD__)
constexpr long kSoakRssSlackKb = 16 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kSoakRssSlackKb = 16 * 1024;
#else
constexpr long kSoakRssSlackKb = soak::kRssSlackKb;
#endif
#else
constexpr long kSoakRssSlackKb = soak::kRssSlackKb;
#endif

bool sanitizerOrCrash(const std::string& text) {
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                            "runtime error:", "Assertion", "terminate called", "Segmentation"})
        if (text.find(bad) != std::string::npos) return true;
    return false;
}

TEST(ProcessSoak, TwoMailersKeepEveryFileWholeAndOnceThroughADamagingLine) {
    const int target = soak::envNumber("KOLOK_PROCESS_SOAK", 20);
    if (target <= 0) GTEST_SKIP() << "KOLOK_PROCESS_SOAK=0";
    const std::uint64_t seed =
        static_cast<std::uint64_t>(soak::envNumber("KOLOK_PROCESS_SOAK_SEED", 1));
    // Files up to 2 MB in the suite, up to 4 MB in the long run.
    const std::size_t large = (target > 40 ? 4 : 2) * 1024 * 1024;
    std::mt19937_64 rng(seed);

    Side a("a", FIDOAddress(2, 5020, 1), FIDOAddress(2, 5020, 2));
    Side b("b", FIDOAddress(2, 5020, 2), FIDOAddress(2, 5020, 1));
    struct KeepLogs { // however the test ends
        const Side &a, &b;
        ~KeepLogs() {
            const char* keep = std::getenv("KOLOK_PROCESS_SOAK_LOGS");
            if (!keep || !*keep) return;
            std::error_code ec;
            fs::create_directories(keep, ec);
            for (const Side* s : {&a, &b})
                fs::copy_file(s->dir / "Kolok!.Log", std::string(keep) + "/" + s->name + ".log",
                              fs::copy_options::overwrite_existing, ec);
        }
    } keepLogs{a, b};

    // Per connection, from the seed: clean, or damaging, half of those also cut at a random
    // point in one direction. Clean once the drain begins.
    std::atomic<bool> draining{false};
    FaultProfile harsh;
    harsh.flipRate = 4e-6;
    harsh.dropRate = 1e-6;
    harsh.duplicateRate = 1e-6;
    harsh.stallRate = 2e-6;
    harsh.stallMs = 300;
    harsh.cutRate = 2e-7;
    auto chooser = [&draining, harsh](std::uint64_t relaySeed) {
        return [&draining, harsh, relaySeed](std::uint64_t n) {
            FaultPair p;
            if (draining) return p;
            std::mt19937_64 r(relaySeed * 0x9E3779B97F4A7C15ull + n);
            if (r() % 2 == 0) return p;
            p.toTarget = p.fromTarget = harsh;
            if (r() % 2) (r() % 2 ? p.toTarget : p.fromTarget).cutAfter = 200 + r() % 1500000;
            return p;
        };
    };
    FaultRelayOptions toB, toA;
    toB.targetPort = b.port;
    toB.seed = seed * 2;
    toB.faultsFor = chooser(seed * 2);
    toA.targetPort = a.port;
    toA.seed = seed * 2 + 1;
    toA.faultsFor = chooser(seed * 2 + 1);
    FaultRelay relayToB(toB), relayToA(toA);
    ASSERT_TRUE(relayToB.start());
    ASSERT_TRUE(relayToA.start());

    // A pauses a second, B one to three: when both have mail A mostly calls first, and they
    // now and then dial each other at once; B calls when only it has new mail.
    a.dir.write("Kolok!.Ctl", a.config(relayToB.port(), true, "1 1"));
    b.dir.write("Kolok!.Ctl", b.config(relayToA.port(), false, "3 1"));
    for (Side* s : {&a, &b}) {
        fs::create_directories(s->dir / "tbox");
        s->program = std::make_unique<BackgroundProgram>(
            mailerIn(s->dir, std::chrono::minutes(target * 2 + 10)));
    }

    SessionCount countA(a.dir / "Kolok!.Log");
    auto sessions = [&countA](const Side&) { return countA.now(); };
    auto report = [&](const std::string& what) {
        std::ostringstream o;
        o << what << "\nwaiting in A's outbound:\n"
          << waiting(a) << "waiting in B's outbound:\n"
          << waiting(b) << "A's log ends:\n"
          << tail(TempDir::readFile(a.dir / "Kolok!.Log"), 3000) << "\nB's log ends:\n"
          << tail(TempDir::readFile(b.dir / "Kolok!.Log"), 3000);
        return o.str();
    };
    auto alive = [&](std::string& why) {
        for (Side* s : {&a, &b})
            if (s->program->wait(0ms)) {
                why = "mailer " + s->name + " ended early:\n" + s->program->outSoFar();
                return false;
            }
        return true;
    };

    // Rounds: new mail on one side or both, then wait until a mailer works with the other (it
    // holds the busy flag: a call or a session); the next round's mail goes in as soon as it
    // lets go, as a tosser's would. The warm-up ends with the first half of the sessions (the
    // buffers kept between files and sessions reach the size they keep after 30 to 45 s of
    // this mail, later when the machine is loaded); in the round after it the lowest
    // descriptor count and the resident size are noted.
    const int warmSessions = std::max(2, target / 2);
    bool warmNoted = false;
    int counter = 0, rounds = 0;
    const std::uint64_t t0 = monotonicMs();
    auto mailerBusy = [](const Side& s) { return fs::exists(s.base() + ".bsy"); };
    while (sessions(a) < target) {
        std::string why;
        const unsigned sides = 1 + static_cast<unsigned>(rng() % 4) % 3; // 1 A, 2 B, 3 both
        for (Side* s : {&a, &b}) {
            if (!(sides & (s == &a ? 1 : 2))) continue;
            ASSERT_TRUE(queueMail(*s, s == &a ? b : a, rng, counter, large, why))
                << report("round " + std::to_string(rounds) + ", side " + s->name + ": " + why);
        }
        for (Side* s : {&a, &b})
            ASSERT_TRUE(keepPolling(*s, why)) << report(why);
        ++rounds;
        const int before = sessions(a);
        const bool noteWarm = !warmNoted && before >= warmSessions;
        const std::uint64_t end = monotonicMs() + 120000;
        bool idle = false;
        for (;;) {
            if (noteWarm)
                for (Side* s : {&a, &b}) {
                    const Sample x = sample(*s);
                    s->rss0 = x.rss;
                    if (s->fd0 < 0 || x.fds < s->fd0) s->fd0 = x.fds;
                }
            // The end of the last call first (one side may still let go of its flag), then the
            // start of the next one.
            const bool busy = mailerBusy(a) || mailerBusy(b);
            if (!busy) {
                idle = true;
                // A request left behind by the call that took this round's mail (the caller
                // takes none) needs its poll again: the one made at the round's start went.
                for (Side* s : {&a, &b})
                    ASSERT_TRUE(keepPolling(*s, why)) << report(why);
            }
            if ((idle && busy) || sessions(a) > before) break;
            // The new mail may have gone with a call that was still running when it was queued.
            if (!busy && waiting(a).empty() && waiting(b).empty()) break;
            ASSERT_TRUE(alive(why)) << report(why);
            ASSERT_LT(monotonicMs(), end)
                << report("round " + std::to_string(rounds) + ": no call for 120 s after " +
                          std::to_string(before) + " sessions");
            std::this_thread::sleep_for(20ms);
        }
        warmNoted |= noteWarm;
        std::printf("round %d (new mail at %s): sessions %d, %.1f s\n", rounds,
                    sides == 1   ? "A"
                    : sides == 2 ? "B"
                                 : "both",
                    sessions(a), static_cast<double>(monotonicMs() - t0) / 1000.0);
        std::fflush(stdout);
    }

    // The drain: clean connections until everything queued has arrived and both outbounds
    // are empty.
    draining = true;
    const int beforeDrain = sessions(a);
    {
        const std::uint64_t end = monotonicMs() + 180000;
        for (;;) {
            std::string why;
            ASSERT_TRUE(alive(why)) << report(why);
            for (Side* s : {&a, &b})
                ASSERT_TRUE(keepPolling(*s, why)) << report(why);
            if (missing(a, b) == 0 && missing(b, a) == 0 && waiting(a).empty() &&
                waiting(b).empty())
                break;
            ASSERT_LT(monotonicMs(), end) << report(
                "not drained after 180 s of clean line: " + std::to_string(missing(a, b)) +
                " files of A and " + std::to_string(missing(b, a)) + " of B missing");
            std::this_thread::sleep_for(200ms);
        }
    }
    // Idle now: the lowest descriptor count over a second and the resident size.
    for (int i = 0; i < 10; ++i) {
        for (Side* s : {&a, &b}) {
            const Sample x = sample(*s);
            s->rss1 = x.rss;
            if (s->fd1 < 0 || x.fds < s->fd1) s->fd1 = x.fds;
        }
        std::this_thread::sleep_for(100ms);
    }
    const int total = sessions(a);

    for (Side* s : {&a, &b}) {
        s->dir.write("flags/stop.flg", "");
    }
    std::map<std::string, ProgramResult> ended;
    for (Side* s : {&a, &b}) {
        ProgramResult r;
        ASSERT_TRUE(s->program->wait(90s, &r)) << report("mailer " + s->name + " did not stop");
        EXPECT_EQ(r.exitCode, 4) << s->name << ":\n" << r.out << r.err;
        EXPECT_FALSE(sanitizerOrCrash(r.out + r.err)) << s->name << ":\n" << r.out << r.err;
        ended[s->name] = r;
    }

    // Every file exactly once at the other side, whole; sources as their lines said; nothing
    // left in the outbounds, no busy flag anywhere.
    const std::uint64_t bytesToB = expectDelivered(a.files, a.packets, b);
    const std::uint64_t bytesToA = expectDelivered(b.files, b.packets, a);
    // The After item saw every received file once; the Online item made its flag.
    for (Side* s : {&a, &b}) {
        SCOPED_TRACE(s->name);
        std::map<std::string, int> seen;
        std::istringstream names(s->dir.read("received.txt"));
        for (std::string line; std::getline(names, line);)
            ++seen[fs::path(line).filename().string()];
        const auto inbound = soak::filesUnder(s->dir / "inbound");
        for (const auto& [name, paths] : inbound)
            EXPECT_EQ(seen[name], 1) << name << " recorded so often by the After item";
        for (const auto& [name, times] : seen) // a request is gone once it was answered
            if (lowered(fs::path(name).extension().string()) != ".req") {
                EXPECT_TRUE(inbound.count(name)) << name << " recorded but not in the inbound";
            }
        EXPECT_TRUE(fs::exists(s->dir / "flags/mail.flg"));
    }
    for (Side* s : {&a, &b}) {
        EXPECT_EQ(waiting(*s), "") << s->name;
        for (const auto& [name, paths] : soak::filesUnder(s->dir.path()))
            EXPECT_NE(fs::path(name).extension(), ".bsy") << paths[0];
        const std::string log = TempDir::readFile(s->dir / "Kolok!.Log");
        EXPECT_FALSE(sanitizerOrCrash(log)) << s->name;
        EXPECT_EQ(count(log, "Стpанно"_cp) + count(log, "Ошибка:"_cp), 0) << tail(log, 4000);
    }

    // Flat after the warm-up.
    for (Side* s : {&a, &b}) {
        ASSERT_GT(s->rss0, 0) << s->name;
        EXPECT_LE(s->fd1, s->fd0) << s->name << ": descriptors grew";
        EXPECT_LT(s->rss1 - s->rss0, kSoakRssSlackKb) << s->name << ": kB grown after the warm-up";
    }

    const FaultRelayStats x = relayToB.stats(), y = relayToA.stats();
    auto faults = [](const FaultRelayStats& s) {
        return s.toTarget.flipped + s.fromTarget.flipped;
    };
    char line[700];
    std::snprintf(
        line, sizeof line,
        "process soak: %d sessions (%d in the drain), %d rounds of new mail, %.1f s; %llu+%llu "
        "bytes "
        "delivered (%zu+%zu files, %zu+%zu packets, %zu+%zu requested); relay connections "
        "%llu+%llu, cut %llu, "
        "flipped %llu, dropped %llu, duplicated %llu, stalls %llu; A fd %d->%d rss %ld->%ld kB, "
        "B fd %d->%d rss %ld->%ld kB",
        total, total - beforeDrain, rounds, static_cast<double>(monotonicMs() - t0) / 1000.0,
        static_cast<unsigned long long>(bytesToB), static_cast<unsigned long long>(bytesToA),
        a.files.size(), b.files.size(), a.packets.size(), b.packets.size(), b.requested.size(),
        a.requested.size(), static_cast<unsigned long long>(x.connections),
        static_cast<unsigned long long>(y.connections),
        static_cast<unsigned long long>(x.cuts + y.cuts),
        static_cast<unsigned long long>(faults(x) + faults(y)),
        static_cast<unsigned long long>(x.toTarget.dropped + x.fromTarget.dropped +
                                        y.toTarget.dropped + y.fromTarget.dropped),
        static_cast<unsigned long long>(x.toTarget.duplicated + x.fromTarget.duplicated +
                                        y.toTarget.duplicated + y.fromTarget.duplicated),
        static_cast<unsigned long long>(x.toTarget.stalls + x.fromTarget.stalls +
                                        y.toTarget.stalls + y.fromTarget.stalls),
        a.fd0, a.fd1, a.rss0, a.rss1, b.fd0, b.fd1, b.rss0, b.rss1);
    std::printf("%s\n", line);
    RecordProperty("summary", line);
}

} // namespace
} // namespace kolok::test
