// Zmodem sessions of our sender and our receiver whose every byte and trace line is fixed: the
// two ends take turns on a lockstep line (an end runs until it waits for input, sleeps or fills
// the line) under a virtual clock that moves only when an end waits. The same code gives the
// same transcript on every run and machine; each is compared with the one kept in this folder.
// KOLOK_TRANSCRIPT_UPDATE=1 writes them anew; KOLOK_TRANSCRIPT_DUMP=<dir> also writes the raw
// line bytes of each direction there.
//
// This program has its own clock: monotonicMs and sleepMs below replace the platform's.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "tests/transfer/zmodem_rig.h"

namespace fs = std::filesystem;
using namespace kolok;
using namespace kolok::test;

namespace {

class Lockstep;
std::atomic<std::uint64_t> virtualNow{1};
thread_local Lockstep* lineOf = nullptr; // the line of the end this thread drives, if any
thread_local int lineEnd = -1;

} // namespace

namespace kolok {

std::uint64_t monotonicMs() {
    return virtualNow.load();
}

} // namespace kolok

namespace {

template <class T, class = void> struct Complete : std::false_type {};
template <class T> struct Complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

template <class C> const C& processClock() {
    if constexpr (Complete<C>::value) {
        static const C clock;
        return clock;
    } else {
        std::abort(); // no clock objects in this tree: never asked for
    }
}

} // namespace

// Where the tree has a clock object, the system's one is this program's as well (it reads the
// two functions here), so that nothing of the platform's clock is linked in.
const kolok::Clock& kolok::systemClock() {
    return processClock<Clock>();
}

namespace {

// Faults of one direction, drawn per written byte from a seeded generator.
struct Faults {
    std::uint64_t seed = 1;
    double flipRate = 0;
    double dropRate = 0;
    std::uint64_t cutAfter = 0; // the carrier drops after this many bytes (0 = never)
};

class Lockstep {
  public:
    // Bytes a direction holds before the writer waits; virtual time of a read finding nothing.
    static constexpr std::size_t kCapacity = 4096;
    static constexpr std::uint64_t kReadMs = 10;

    class End : public Port {
      public:
        End(Lockstep& l, int me) : l_(l), me_(me) {}
        int getByte() override {
            std::unique_lock lock(l_.m_);
            auto& q = l_.in_[me_];
            if (q.empty()) l_.pass(me_, lock, kReadMs);
            if (q.empty()) return kNoByte;
            return q.take();
        }
        bool hasByte() override {
            std::lock_guard lock(l_.m_);
            return !l_.in_[me_].empty();
        }
        long inputCount() override {
            std::lock_guard lock(l_.m_);
            return static_cast<long>(l_.in_[me_].size());
        }
        void purgeInput() override {
            std::lock_guard lock(l_.m_);
            l_.in_[me_].clear();
        }
        std::size_t peekBuffered(const std::uint8_t*& data) override {
            std::lock_guard lock(l_.m_);
            auto& q = l_.in_[me_];
            data = q.bytes.data() + q.head;
            return q.size();
        }
        void skipBuffered(std::size_t n) override {
            std::lock_guard lock(l_.m_);
            auto& q = l_.in_[me_];
            q.head += std::min(n, q.size());
        }
        long writeBlock(const std::uint8_t* d, std::size_t n) override {
            l_.write(me_, d, n);
            return static_cast<long>(n);
        }
        PutResult putByte(bool checkCarrier, std::uint8_t c) override {
            if (checkCarrier && !carrier()) return PutResult::Failed;
            l_.write(me_, &c, 1);
            return PutResult::Sent;
        }
        StageResult putBuffered(std::uint8_t c) override {
            l_.write(me_, &c, 1);
            return StageResult::Stored;
        }
        PutResult flushBuffered() override { return PutResult::Sent; }
        SendResult sendBlock(std::uint32_t, std::size_t n, const std::uint8_t* d) override {
            if (!carrier()) return SendResult::CarrierLost;
            l_.write(me_, d, n);
            return SendResult::Sent;
        }
        // What is written is at the other end at once (up to kCapacity, see write).
        bool outputEmpty() override { return true; }
        void purgeOutput() override {}
        bool carrier() override {
            std::lock_guard lock(l_.m_);
            return l_.carrier_;
        }
        bool waitCarrier() override { return carrier(); }
        void setDtr(bool) override {}
        void setRts(bool) override {}
        void setBreak(bool) override {}
        std::uint32_t actSpeed() const override { return 115200; }
        bool hardFlow() const override { return false; }

      private:
        Lockstep& l_;
        int me_;
    };

    Lockstep(const Faults& toReceiver, const Faults& toSender) {
        faults_[0] = toReceiver;
        faults_[1] = toSender;
        rng_[0].seed(toReceiver.seed);
        rng_[1].seed(toSender.seed);
    }

    Port& end(int i) { return i == 0 ? end0_ : end1_; }
    const std::string& written(int i) const { return wire_[i]; }

    // Runs body on a thread as end me, in turns with the other end.
    std::thread start(int me, std::function<void()> body) {
        return std::thread([this, me, body = std::move(body)] {
            lineEnd = me;
            lineOf = this;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return turn_ == me; });
            }
            body();
            std::unique_lock lock(m_);
            done_[me] = true;
            turn_ = 1 - me;
            cv_.notify_all();
        });
    }

    // The waiting end gives the turn to the other and gets it back; ms of virtual time pass.
    void pass(int me, std::unique_lock<std::mutex>& lock, std::uint64_t ms) {
        virtualNow += ms;
        if (done_[1 - me]) return;
        turn_ = 1 - me;
        cv_.notify_all();
        cv_.wait(lock, [&] { return turn_ == me; });
    }

    void sleep(int me, std::uint64_t ms) {
        std::unique_lock lock(m_);
        pass(me, lock, ms ? ms : 1);
    }

  private:
    struct Queue {
        std::vector<std::uint8_t> bytes;
        std::size_t head = 0;
        bool empty() const { return head == bytes.size(); }
        std::size_t size() const { return bytes.size() - head; }
        int take() { return bytes[head++]; }
        void clear() {
            bytes.clear();
            head = 0;
        }
    };

    void write(int me, const std::uint8_t* d, std::size_t n) {
        std::unique_lock lock(m_);
        Queue& q = in_[1 - me];
        if (q.empty()) q.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!carrier_) break;
            wire_[me].push_back(static_cast<char>(d[i]));
            std::uint8_t b = d[i];
            const Faults& f = faults_[me];
            std::uniform_real_distribution<double> u(0, 1);
            if (f.flipRate > 0 && u(rng_[me]) < f.flipRate)
                b ^= static_cast<std::uint8_t>(1u << (rng_[me]() % 8));
            if (!(f.dropRate > 0 && u(rng_[me]) < f.dropRate)) q.bytes.push_back(b);
            if (f.cutAfter && wire_[me].size() >= f.cutAfter) carrier_ = false;
        }
        while (q.size() > kCapacity && carrier_ && !done_[1 - me])
            pass(me, lock, 1);
    }

    std::mutex m_;
    std::condition_variable cv_;
    int turn_ = 0;
    bool done_[2] = {false, false};
    bool carrier_ = true;
    Queue in_[2];
    std::string wire_[2];
    Faults faults_[2];
    std::mt19937_64 rng_[2];
    End end0_{*this, 0};
    End end1_{*this, 1};
};

} // namespace

void kolok::sleepMs(std::uint64_t ms) {
    if (lineOf) {
        lineOf->sleep(lineEnd, ms);
        return;
    }
    // Other threads (the write-behind sink) are not part of the turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 5 ? 5 : ms));
}

namespace {

constexpr long kTime = 1700000000;

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hexDump(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i && i % 32 == 0) r += '\n';
        r += d[static_cast<unsigned char>(s[i]) >> 4];
        r += d[static_cast<unsigned char>(s[i]) & 15];
    }
    return r + "\n";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct File {
    std::string name;
    std::size_t size;
    unsigned seed;
};

// A peer built from the framing calls, playing one end (0 the sender, 1 the receiver) with
// the replies our other end rarely or never gets from our own side.
using Peer = void (*)(ZFraming& z);

struct Session {
    int variant;
    std::vector<File> files;
    Faults toReceiver, toSender;
    Peer peer = nullptr;
    int peerEnd = 0;
};

// One batch on a lockstep line; returns its transcript with dir shown as "<dir>".
std::string runSession(const std::string& title, TempDir& dir, const Session& s,
                       const std::string& dumpAs) {
    ZmodemOptions opt;
    opt.ZDebug = true;
    Lockstep line(s.toReceiver, s.toSender);
    SendEnd snd(line.end(0), opt);
    ReceiveEnd rcv(line.end(1), opt);
    std::vector<std::string> paths;
    for (const File& f : s.files) {
        paths.push_back(dir.write("out/" + f.name, randomBytes(f.size, f.seed)));
        setMtime(paths.back(), kTime);
    }
    fs::create_directories(dir / "in");
    PairResult res;
    RecordingLog peerLog;
    MTask peerTask{true};
    ZFraming peer(line.end(s.peerEnd), peerLog, opt, peerTask);
    std::thread rx = line.start(1, [&] {
        if (s.peer && s.peerEnd == 1) return s.peer(peer);
        res.received = rcv.receiver.Get_Zmodem(dir / "in/", nullptr, s.variant, false);
    });
    std::thread tx = line.start(0, [&] {
        if (s.peer && s.peerEnd == 0) return s.peer(peer);
        int n = 0;
        for (const std::string& p : paths) {
            int c = snd.sender.Send_Zmodem(p, "", n++, s.variant);
            res.sent.push_back(c);
            if (c == -1) return;
        }
        res.sent.push_back(snd.sender.Send_Zmodem("", "", n ? -1 : -2, s.variant));
    });
    tx.join();
    rx.join();

    std::ostringstream t;
    t << "== " << title << "\nsent:";
    for (int c : res.sent)
        t << ' ' << c;
    t << "\nreceived: " << res.received << "\n";
    for (const File& f : s.files) {
        const std::string got = TempDir::readFile(dir / ("in/" + f.name));
        t << "file " << f.name << ": " << got.size() << " bytes"
          << (got == randomBytes(f.size, f.seed) ? ", whole" : "") << "\n";
    }
    const char* names[2] = {"sender", "receiver"};
    for (int i = 0; i < 2; ++i) {
        const std::string& w = line.written(i);
        char h[40];
        std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(fnv1a(w)));
        t << "-- " << names[i] << " wrote " << w.size() << " bytes, fnv1a " << h << "\n";
        if (!dumpAs.empty()) std::ofstream(dumpAs + "." + names[i] + ".bin", std::ios::binary) << w;
    }
    t << "-- receiver's bytes\n" << hexDump(line.written(1));
    const std::string prefix = dir.str();
    for (int i = 0; i < 2; ++i) {
        t << "-- " << names[i] << (s.peer && s.peerEnd == i ? " (scripted)" : "") << "'s log\n";
        const RecordingLog& log = s.peer && s.peerEnd == i ? peerLog : i == 0 ? snd.log : rcv.log;
        for (std::string l : log.utf8()) {
            // The sink threads are numbered through the process.
            if (l.rfind("Thread ", 0) == 0) l = "Thread N" + l.substr(l.find(':'));
            t << replaceAll(l, prefix, "<dir>") << "\n";
        }
    }
    return t.str();
}

// ---- scripted peers ----

const std::string kData = randomBytes(20000, 21);

std::string offerOf(const std::string& name, std::size_t size) {
    return name + std::string(1, '\0') + std::to_string(size) + " 14524543000 100644";
}

void sendSubpacket(ZFraming& z, const std::string& d, int end) {
    z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), end);
}

void sendHeader(ZFraming& z, int type, std::int32_t value, bool hex = false) {
    z.Z_SetHeaderLong(value);
    if (hex)
        z.Z_SendHexHeader(type, z.txHdr);
    else
        z.Z_SendBinaryHeader(type, z.txHdr);
}

// A data header at from, then subpackets of up to 4 KB, the last ended by end.
void sendData(ZFraming& z, std::size_t from, std::size_t to, int end) {
    sendHeader(z, ZDATA, static_cast<std::int32_t>(from));
    for (std::size_t at = from; at < to; at += 4096)
        sendSubpacket(z, kData.substr(at, std::min<std::size_t>(4096, to - at)),
                      at + 4096 >= to ? end : ZCRCG);
}

void offer(ZFraming& z, const std::string& name, std::size_t size) {
    sendHeader(z, ZFILE, 0);
    sendSubpacket(z, offerOf(name, size), ZCRCW);
}

// The next header of the type wanted; headers with data have it read (and dropped), a data
// subpacket ended by ZCRCW acknowledged unless the caller answers it (ack false).
bool expect(ZFraming& z, int want, bool ack = true) {
    for (int i = 0; i < 50; ++i) {
        int c = z.Z_GetHeader(z.rxHdr);
        if (c == ZDATA || c == ZFILE || c == ZSINIT || c == ZCOMMAND) {
            int d;
            do
                d = z.RZ_ReadData(z.buffer.data(), static_cast<int>(kMaxBlock));
            while (d == GOTCRCG || d == GOTCRCQ);
            if (c == ZDATA && d == GOTCRCW && (ack || c != want)) sendHeader(z, ZACK, 0, true);
        }
        if (c == want) return true;
        if (c == RCDO) return false;
    }
    return false;
}

// A sender for our receiver: an attention string, a free space query, a file with a data
// subpacket at a wrong position, a ZNAK, an early ZEOF, its offer again (once damaged), a file
// left midway for another, and a command at the end.
void scriptedSender(ZFraming& z) {
    z.setVariant(kZedZap);
    z.Z_ComputeTimeout();
    sendHeader(z, ZRQINIT, 0, true);
    if (!expect(z, ZRINIT)) return;
    z.txCrc32Wish = true;
    sendHeader(z, ZSINIT, 0);
    sendSubpacket(z, "ATT", ZCRCW);
    if (!expect(z, ZACK)) return;
    sendHeader(z, ZFREECNT, 0, true);
    if (!expect(z, ZACK)) return;

    offer(z, "m.bin", kData.size());
    if (!expect(z, ZRPOS)) return;
    sendData(z, 0, 4096, ZCRCW);
    if (!expect(z, ZACK)) return;
    sendData(z, 999, 2000, ZCRCE); // not where the receiver is
    if (!expect(z, ZRPOS)) return;
    sendHeader(z, ZNAK, 0, true);
    if (!expect(z, ZRPOS)) return;
    sendHeader(z, ZEOF, static_cast<std::int32_t>(kData.size())); // too early: no answer
    offer(z, "m.bin", kData.size());                              // the same file again
    if (!expect(z, ZRPOS)) return;
    // The offer once more with a subpacket whose CRC is wrong: answered ZNAK.
    sendHeader(z, ZFILE, 0);
    const std::string info = offerOf("m.bin", kData.size());
    z.port().writeBlock(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    const std::uint8_t badEnd[] = {ZDLE, ZCRCW, 1, 2, 3, 4};
    z.port().writeBlock(badEnd, sizeof badEnd);
    if (!expect(z, ZNAK)) return;
    sendData(z, 4096, kData.size(), ZCRCE);
    sendHeader(z, ZEOF, static_cast<std::int32_t>(kData.size()));
    if (!expect(z, ZRINIT)) return;

    offer(z, "n.bin", kData.size());
    if (!expect(z, ZRPOS)) return;
    sendData(z, 0, 3000, ZCRCE);
    offer(z, "o.bin", 5000); // another file before the end of this one
    if (!expect(z, ZRPOS)) return;
    sendData(z, 0, 5000, ZCRCE);
    sendHeader(z, ZEOF, 5000);
    if (!expect(z, ZRINIT)) return;

    sendHeader(z, ZCOMMAND, 0);
    sendSubpacket(z, std::string("rm -rf /") + '\0', ZCRCW);
    if (!expect(z, ZCOMPL)) return;
    sendHeader(z, ZFIN, 0, true);
    if (!expect(z, ZFIN)) return;
    const std::uint8_t over[] = {'O', 'O'};
    z.port().writeBlock(over, sizeof over);
}

// A receiver for our sender: a challenge, a command, garbage, a receive buffer (so that the
// data comes in windows), a ZRINIT to a ZFILE, retransmissions during the data and after ZEOF,
// a ZACK to ZEOF, a file skipped at its offer, one skipped and one refused during its data.
void scriptedReceiver(ZFraming& z) {
    z.setVariant(kZedZap);
    z.Z_ComputeTimeout();
    if (!expect(z, ZRQINIT)) return;
    sendHeader(z, ZCHALLENGE, 0x1234567, true);
    if (!expect(z, ZACK)) return;
    sendHeader(z, ZCOMMAND, 0, true);
    if (!expect(z, ZRQINIT)) return;
    const std::uint8_t garbage[] = {'*', '*', ZDLE, 'B', '0', '9', 'z', 'z', '\r', '\n'};
    z.port().writeBlock(garbage, sizeof garbage);
    if (!expect(z, ZNAK)) return;
    auto rinit = [&] {
        z.Z_SetHeaderLong(0);
        z.txHdr[ZP0] = 0x00;
        z.txHdr[ZP1] = 0x10; // 4096 bytes of buffer
        z.txHdr[ZF0] = CANFDX | CANOVIO | CANFC32;
        z.Z_SendHexHeader(ZRINIT, z.txHdr);
    };
    rinit();

    // File 1: a ZRINIT to its offer, then two retransmissions of one position during the data,
    // a ZACK and a retransmission after its ZEOF.
    if (!expect(z, ZFILE)) return;
    rinit();
    if (!expect(z, ZFILE)) return;
    sendHeader(z, ZRPOS, 0, true);
    if (!expect(z, ZDATA, false)) return;
    for (int i = 0; i < 2; ++i) {
        sendHeader(z, ZRPOS, 1024, true);
        if (!expect(z, ZDATA, false)) return;
    }
    sendHeader(z, ZACK, 0, true);
    if (!expect(z, ZEOF)) return;
    sendHeader(z, ZACK, 0, true);
    if (!expect(z, ZEOF)) return;
    sendHeader(z, ZRPOS, 16384, true);
    if (!expect(z, ZEOF)) return;
    rinit();

    // File 2 skipped at its offer, file 3 during its data, file 4 refused during its data, file
    // 5 answered with garbage first.
    if (!expect(z, ZFILE)) return;
    sendHeader(z, ZSKIP, 0, true);
    if (!expect(z, ZFILE)) return;
    sendHeader(z, ZRPOS, 0, true);
    if (!expect(z, ZDATA, false)) return;
    sendHeader(z, ZSKIP, 0, true);
    if (!expect(z, ZFILE)) return;
    sendHeader(z, ZRPOS, 0, true);
    if (!expect(z, ZDATA, false)) return;
    sendHeader(z, ZFERR, 0, true);
    if (!expect(z, ZFILE)) return;
    sendHeader(z, ZRPOS, 0, true);
    if (!expect(z, ZEOF)) return;
    z.port().writeBlock(garbage, sizeof garbage);
    if (!expect(z, ZNAK)) return;
    rinit();

    if (!expect(z, ZFIN)) return;
    sendHeader(z, ZFIN, 0, true);
    for (int i = 0; i < 2; ++i)
        z.Z_GetByte(100);
}

struct Case {
    const char* name;
    Session session;
    // A first session on the same inbound before the recorded one (a broken-off transfer to
    // resume, a file that is here already).
    const Session* before;
};

const Session kCutAt40k{kZedZap, {{"big.zip", 100000, 9}}, {.cutAfter = 40000}, {}};
const Session kSmallOne{kZedZap, {{"d.txt", 500, 4}}, {}, {}};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ZmodemTranscript : public ::testing::TestWithParam<Case> {};

TEST_P(ZmodemTranscript, SameAsRecorded) {
    const Case& c = GetParam();
    TempDir dir("zmtrans");
    const char* dump = std::getenv("KOLOK_TRANSCRIPT_DUMP");
    std::string text;
    if (c.before)
        text += runSession(std::string(c.name) + ", first session", dir, *c.before,
                           dump ? std::string(dump) + "/" + c.name + ".first" : "");
    text += runSession(c.name, dir, c.session, dump ? std::string(dump) + "/" + c.name : "");
    const std::string path =
        std::string(KOLOK_SOURCE_DIR) + "/tests/transfer/transcript/" + c.name + ".txt";
    if (std::getenv("KOLOK_TRANSCRIPT_UPDATE")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    const std::string expected = TempDir::readFile(path);
    ASSERT_FALSE(expected.empty()) << "no transcript " << path;
    if (text != expected) {
        // The first line that differs, then the whole transcript for a diff.
        std::istringstream a(expected), b(text);
        std::string la, lb;
        int n = 1;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb)
            ++n;
        const std::string got = std::string(::testing::TempDir()) + c.name + ".txt";
        std::ofstream(got, std::ios::binary) << text;
        FAIL() << "transcript differs from line " << n << ":\n  recorded: " << la
               << "\n  now:      " << lb << "\n(written to " << got << ")";
    }
}

// clang-format off
const Case kCases[] = {
    {"clean_zmodem", {kZmodem, {{"a.txt", 3000, 1}, {"b.bin", 9000, 2}, {"c.pkt", 0, 3}}, {}, {}}, nullptr},
    {"clean_zedzap", {kZedZap, {{"a.txt", 3000, 1}, {"b.bin", 30000, 2}, {"c.pkt", 0, 3}}, {}, {}}, nullptr},
    {"clean_dirzap", {kDirZap, {{"a.txt", 3000, 1}, {"b.bin", 30000, 2}}, {}, {}}, nullptr},
    {"resumed", {kZedZap, {{"big.zip", 100000, 9}}, {}, {}}, &kCutAt40k},
    {"skipped", {kZedZap, {{"d.txt", 500, 4}, {"f.txt", 2000, 6}}, {}, {}}, &kSmallOne},
    {"faults_zedzap", {kZedZap, {{"e.bin", 60000, 5}}, {.seed = 3, .flipRate = 2e-4, .dropRate = 1e-4}, {.seed = 4, .flipRate = 2e-3, .dropRate = 1e-3}}, nullptr},
    {"faults_zmodem", {kZmodem, {{"e.bin", 30000, 5}}, {.seed = 5, .flipRate = 2e-4, .dropRate = 1e-4}, {.seed = 6, .flipRate = 2e-3, .dropRate = 1e-3}}, nullptr},
    {"faults_dirzap", {kDirZap, {{"e.bin", 60000, 5}}, {.seed = 7, .flipRate = 2e-4, .dropRate = 1e-4}, {.seed = 8, .flipRate = 2e-3, .dropRate = 1e-3}}, nullptr},
    {"faults_heavy", {kZedZap, {{"g.bin", 6000, 7}}, {.seed = 9, .flipRate = 3e-3, .dropRate = 2e-3}, {.seed = 10, .flipRate = 3e-2, .dropRate = 2e-2}}, nullptr},
    {"faults_heavy_zmodem", {kZmodem, {{"g.bin", 5000, 7}, {"h.bin", 2000, 8}}, {.seed = 11, .flipRate = 1e-3, .dropRate = 1e-3}, {.seed = 12, .flipRate = 5e-2, .dropRate = 3e-2}}, nullptr},
    {"too_many_errors", {kZedZap, {{"k.bin", 8000, 8}}, {.seed = 13, .flipRate = 3e-2}, {}}, nullptr},
    {"too_many_errors_headers", {kDirZap, {{"k.bin", 20000, 8}}, {}, {.seed = 14, .flipRate = 0.3, .dropRate = 0.1}}, nullptr},
    {"scripted_sender", {kZedZap, {}, {}, {}, scriptedSender, 0}, nullptr},
    {"scripted_receiver", {kZedZap, {{"p.bin", 20000, 31}, {"q.bin", 100, 32}, {"r.bin", 20000, 33}, {"s.bin", 20000, 34}, {"t.bin", 300, 35}}, {}, {}, scriptedReceiver, 1}, nullptr},
    {"carrier_lost", {kZedZap, {{"big.zip", 100000, 9}}, {.cutAfter = 40000}, {}}, nullptr},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sessions, ZmodemTranscript, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
