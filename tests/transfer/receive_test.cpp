#include <gtest/gtest.h>

#include <sstream>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "core/helpers.h"
#include "platform/cp866.h"
#include "tests/transfer/zmodem_rig.h"
#include "transfer/receive_names.h"

using namespace kolok;
using namespace kolok::test;
namespace fs = std::filesystem;

namespace {

constexpr long kTime = 1700000000;

// One file as a hostile sender might announce it.
struct Offer {
    std::string info; // name, NUL, "size mtime mode"
    std::string data;
};

Offer offer(const std::string& name, const std::string& data, long time = kTime) {
    return {name + std::string(1, '\0') + std::to_string(data.size()) + " " +
                [&] {
                    char b[24];
                    std::snprintf(b, sizeof b, "%lo", time);
                    return std::string(b);
                }() +
                " 100644",
            data};
}

// A minimal sender built from the framing calls: sends the offers and returns, per offer,
// the receiver's answer (ZRINIT after the data, or ZSKIP / ZFERR).
std::vector<int> rawSend(ZFraming& z, const std::vector<Offer>& offers) {
    std::vector<int> answers;
    z.Z_ComputeTimeout();
    z.Z_SetHeaderLong(0);
    z.Z_SendHexHeader(ZRQINIT, z.txHdr);
    for (int i = 0; i < 10 && z.Z_GetHeader(z.rxHdr) != ZRINIT; ++i) {
    }
    z.txCrc32Wish = true;
    for (const Offer& o : offers) {
        std::memset(z.txHdr, 0, 4);
        z.Z_SendBinaryHeader(ZFILE, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(o.info.data()),
                      static_cast<int>(o.info.size()), ZCRCW);
        int c = z.Z_GetHeader(z.rxHdr);
        while (c == ZRINIT)
            c = z.Z_GetHeader(z.rxHdr);
        if (c == ZRPOS) {
            std::int32_t pos = z.rxPos;
            z.Z_SetHeaderLong(pos);
            z.Z_SendBinaryHeader(ZDATA, z.txHdr);
            z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(o.data.data()) + pos,
                          static_cast<int>(o.data.size()) - pos, ZCRCE);
            z.Z_SetHeaderLong(static_cast<std::int32_t>(o.data.size()));
            z.Z_SendBinaryHeader(ZEOF, z.txHdr);
            c = z.Z_GetHeader(z.rxHdr);
        }
        answers.push_back(c);
    }
    z.Z_SetHeaderLong(0);
    for (int i = 0; i < 5; ++i) {
        z.Z_SendBinaryHeader(ZFIN, z.txHdr);
        int c = z.Z_GetHeader(z.rxHdr);
        if (c == ZFIN) {
            static_cast<void>(z.port().putByte(true, 'O'));
            static_cast<void>(z.port().putByte(true, 'O'));
            break;
        }
        if (c < 0 && c != ZERROR) break;
    }
    return answers;
}

struct Inbound {
    TempDir dir{"zmrecv"};
    ZmodemOptions opt;
    std::string in() const { return dir / "in/"; }
    Inbound() { fs::create_directories(dir / "in"); }

    // Sends our files with our sender; returns the sender's results.
    PairResult send(const std::vector<SendItem>& items, const LineFaults& faults = {},
                    RecordingLog* recvLog = nullptr, std::FILE* list = nullptr) {
        LinePair line;
        line.line.setFaults(MemoryLine::kAtoB, faults);
        SendEnd s(line.a, opt);
        ReceiveEnd r(line.b, opt);
        PairResult res = runBatch(line, s, r, items, kZedZap, in(), list);
        if (recvLog)
            for (const auto& l : r.log.lines())
                recvLog->post(l);
        return res;
    }
};

std::string source(Inbound& b, const std::string& name, const std::string& content, long time) {
    std::string p = b.dir.write("out/" + name, content);
    setMtime(p, time);
    return p;
}

} // namespace

// A file broken off at 40 % continues from its partial length when offered again, with and
// without the resume base; a different file time starts it over.
TEST(ReceiveResume, ContinuesAfterCarrierLoss) {
    for (bool withBase : {false, true}) {
        SCOPED_TRACE(withBase ? "base" : "plain");
        Inbound b;
        if (withBase) b.opt.BaseName = b.dir / "base/Kolok.Bas";
        if (withBase) MAKEFILEPATH(b.opt.BaseName);
        const std::string content = randomBytes(200000, 9);
        std::string src = source(b, "big.zip", content, kTime);
        LineFaults drop;
        drop.dropCarrierAfter = 80000;
        RecordingLog first;
        b.send({{src, ""}}, drop, &first);
        EXPECT_FALSE(fs::exists(b.in() + "big.zip"));
        ASSERT_TRUE(first.contains("Проблемы при приеме"_cp)) << first.utf8Text();

        RecordingLog second;
        PairResult again = b.send({{src, ""}}, {}, &second);
        EXPECT_EQ(again.sent, (std::vector<int>{0, 0})) << second.utf8Text();
        EXPECT_TRUE(second.contains("!Принимаем с позиции "_cp)) << second.utf8Text();
        EXPECT_TRUE(second.contains(" байтов с "_cp)) << second.utf8Text();
        EXPECT_TRUE(TempDir::readFile(b.in() + "big.zip") == content);
        EXPECT_EQ(mtimeOf(b.in() + "big.zip"), kTime);

        // Broken off again, then offered with another time: received from the start.
        fs::remove(b.in() + "big.zip");
        b.send({{src, ""}}, drop, nullptr);
        setMtime(src, kTime + 100);
        RecordingLog third;
        b.send({{src, ""}}, {}, &third);
        EXPECT_FALSE(third.contains("!Принимаем с позиции "_cp)) << third.utf8Text();
        EXPECT_TRUE(TempDir::readFile(b.in() + "big.zip") == content);
        EXPECT_EQ(mtimeOf(b.in() + "big.zip"), kTime + 100);
    }
}

// A crash leaves the partial file of the plain variant with the time of its last write and
// no time set by the end of the reception: it still continues when offered again.
TEST(ReceiveResume, PlainContinuesAfterACrash) {
    TempDir dir("zmcrash");
    RecordingLog log;
    ZmodemOptions opt;
    const std::string inbound = (dir.path() / "in").string() + "/";
    ReceiveTarget t;
    t.path = t.finalName = inbound + "big.zip";
    t.size = 200000;
    t.time = kTime;
    {
        ResumeBase first(log, opt);
        ASSERT_EQ(first.startReceiveRecover(t), 0);
        // The receiver opens the file, the write-behind writes part of it; the process dies.
        MAKEFILEPATH(t.path);
        std::FILE* f = std::fopen(t.path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
    }
    ReceiveTarget again;
    again.path = again.finalName = inbound + "big.zip";
    again.size = 200000;
    again.time = kTime;
    ResumeBase second(log, opt);
    ASSERT_EQ(second.startReceiveRecover(again), 0);
    EXPECT_TRUE(again.resuming) << log.utf8Text();
    EXPECT_TRUE(again.continueFile);
}

// What is already here, what collides, what is a partial mail packet, what is a request.
TEST(ReceiveResume, AlreadyHereDuplicatesPacketsAndRequests) {
    for (bool withBase : {false, true}) {
        SCOPED_TRACE(withBase ? "base" : "plain");
        Inbound b;
        if (withBase) b.opt.BaseName = b.dir / "Kolok.Bas";
        b.opt.Address = {FIDOAddress(2, 5020, 1)};

        // The same name, size and time: skipped.
        std::string same = source(b, "same.zip", "0123456789", kTime);
        b.dir.write("in/same.zip", "0123456789");
        setMtime(b.in() + "same.zip", kTime);
        // The same name and time but another size: a different file, kept under the next name.
        std::string resized = source(b, "file.zip", "longer than before", kTime);
        b.dir.write("in/file.zip", "short");
        setMtime(b.in() + "file.zip", kTime);
        // Requests: one for us is renamed, one for another node is skipped.
        std::string ours = source(b, "139C0001.REQ", "FILES\r\n", kTime);
        std::string theirs = source(b, "139C0002.REQ", "FILES\r\n", kTime);
        // A packet and a .tic whose names are taken stay what their tosser looks for.
        std::string pkt = source(b, "0000beef.pkt", "new packet", kTime);
        b.dir.write("in/0000BEEF.PKT", "old packet");
        std::string tic = source(b, "file.tic", "new tic", kTime);
        b.dir.write("in/file.tic", "old tic");

        RecordingLog log;
        const std::string listPath = b.dir / "list.inp";
        std::FILE* list = std::fopen(listPath.c_str(), "w+");
        PairResult res =
            b.send({{same, ""}, {resized, ""}, {ours, ""}, {theirs, ""}, {pkt, ""}, {tic, ""}}, {},
                   &log, list);
        std::fclose(list);
        // What the list names is what the inbound holds, renamed duplicates under their new name.
        std::istringstream listed(TempDir::readFile(listPath));
        int listedCount = 0;
        for (std::string line; std::getline(listed, line); ++listedCount)
            EXPECT_EQ(TempDir::readFile(line).empty(), false) << line;
        EXPECT_EQ(listedCount, 4);
        EXPECT_EQ(res.sent, (std::vector<int>{2, 0, 0, 2, 0, 0, 0})) << log.utf8Text();
        std::map<std::string, std::string> renamed; // extension -> content under a new name
        for (const auto& e : fs::directory_iterator(b.in())) {
            std::string n = e.path().filename().string();
            const bool hexBase = n.find_first_not_of("0123456789abcdef") == 8;
            if (n.size() == 12 && hexBase && n != "0000beef.pkt")
                renamed[n.substr(8)] = TempDir::readFile(e.path().string());
        }
        EXPECT_EQ(renamed, (std::map<std::string, std::string>{{".pkt", "new packet"},
                                                               {".tic", "new tic"}}));
        EXPECT_EQ(TempDir::readFile(b.in() + "0000BEEF.PKT"), "old packet");
        EXPECT_TRUE(log.contains("Файл `"_cp + b.in() + "same.zip' уже у нас есть"_cp));
        EXPECT_TRUE(log.contains("Дубликат переименован в `"_cp + b.in() + "File.Ziq'"));
        EXPECT_EQ(TempDir::readFile(b.in() + "File.Ziq"), "longer than before");
        EXPECT_EQ(TempDir::readFile(b.in() + "file.zip"), "short");
        EXPECT_TRUE(log.contains("Запрос `139c0002.req' не для нас - пропускаем"_cp))
            << log.utf8Text();
        int requests = 0;
        for (const auto& e : fs::directory_iterator(b.in())) {
            std::string n = e.path().filename().string();
            if (n.size() == 12 && n.substr(8) == ".Req") {
                ++requests;
                EXPECT_EQ(TempDir::readFile(e.path().string()), "FILES\r\n");
            }
        }
        EXPECT_EQ(requests, 1);

        // A mail packet broken off is deleted with DiscardPartialPKT, kept without it.
        for (bool discard : {true, false}) {
            b.opt.DiscardPartialPKT = discard;
            std::string pkt = source(b, "0000abcd.pkt", randomBytes(100000, 3), kTime);
            LineFaults drop;
            drop.dropCarrierAfter = 50000;
            RecordingLog plog;
            b.send({{pkt, ""}}, drop, &plog);
            bool deleted = plog.contains("Удаляем недокаченный почта `"_cp);
            EXPECT_EQ(deleted, discard) << plog.utf8Text();
            EXPECT_EQ(fs::exists(b.in() + "Temp/0000abcd.pkt") || withBase, !discard || withBase);
            fs::remove(pkt);
        }
    }
}

// A sender that goes on to another file in the middle of one (as one does that took some
// header for the end of the file): the new file is received whole from its start, and the part
// of the first stays for a resume, not mixed with the other's data.
TEST(ReceiveResume, AnotherFileOfferedMidwayIsNotMixedIn) {
    Inbound b;
    const Offer first = offer("first.bin", randomBytes(60000, 4));
    const Offer second = offer("second.bin", randomBytes(90000, 5));
    LinePair line;
    ReceiveEnd r(line.b, b.opt);
    int received = 99;
    std::thread rx([&] { received = r.receiver.Get_Zmodem(b.in(), nullptr, kZedZap, false); });
    RecordingLog slog;
    MTask task(true);
    ZFraming z(line.a, slog, b.opt, task);
    z.Z_ComputeTimeout();
    z.Z_SetHeaderLong(0);
    z.Z_SendHexHeader(ZRQINIT, z.txHdr);
    for (int i = 0; i < 10 && z.Z_GetHeader(z.rxHdr) != ZRINIT; ++i) {
    }
    z.txCrc32Wish = true;
    auto offerFile = [&](const Offer& o) {
        std::memset(z.txHdr, 0, 4);
        z.Z_SendBinaryHeader(ZFILE, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(o.info.data()),
                      static_cast<int>(o.info.size()), ZCRCW);
        for (int i = 0; i < 10; ++i)
            if (z.Z_GetHeader(z.rxHdr) == ZRPOS) return z.rxPos;
        return std::int32_t{-1};
    };
    auto sendData = [&](const Offer& o, std::int32_t from, std::int32_t to) {
        z.Z_SetHeaderLong(from);
        z.Z_SendBinaryHeader(ZDATA, z.txHdr);
        for (std::int32_t at = from; at < to; at += 4096) {
            const std::int32_t n = std::min<std::int32_t>(4096, to - at);
            z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(o.data.data()) + at, n,
                          at + n < to ? ZCRCG : ZCRCE);
        }
    };
    const std::int32_t size = static_cast<std::int32_t>(second.data.size());
    EXPECT_EQ(offerFile(first), 0);
    sendData(first, 0, 20000); // and on to the next file, without ZEOF
    const std::int32_t pos = offerFile(second);
    EXPECT_EQ(pos, 0);
    sendData(second, std::clamp(pos, 0, size), size);
    z.Z_SetHeaderLong(size);
    z.Z_SendBinaryHeader(ZEOF, z.txHdr);
    EXPECT_EQ(z.Z_GetHeader(z.rxHdr), ZRINIT);
    z.Z_SetHeaderLong(0);
    for (int i = 0; i < 5; ++i) {
        z.Z_SendBinaryHeader(ZFIN, z.txHdr);
        if (z.Z_GetHeader(z.rxHdr) == ZFIN) {
            static_cast<void>(z.port().putByte(true, 'O'));
            static_cast<void>(z.port().putByte(true, 'O'));
            break;
        }
    }
    rx.join();
    EXPECT_EQ(received, 0) << r.log.utf8Text();
    EXPECT_TRUE(TempDir::readFile(b.in() + "second.bin") == second.data) << r.log.utf8Text();
    EXPECT_FALSE(fs::exists(b.in() + "first.bin"));
    EXPECT_TRUE(TempDir::readFile(b.in() + "Temp/first.bin") == first.data.substr(0, 20000));
}

// Names from the sender are outside input: whatever is sent, files land inside the inbound
// under a safe name, or are refused with a log line.
TEST(ReceiveNames, HostileNamesStayInside) {
    const std::string longName(5000, 'n');
    const std::vector<std::string> names = {"../../x",
                                            "/etc/passwd",
                                            "a\\b:c",
                                            "",
                                            ".",
                                            "..",
                                            longName,
                                            "ctl\x01\x1b[2Jname",
                                            "$(rm -rf ~);`id`|x&y>z",
                                            "-rf",
                                            ".hidden",
                                            "sub/../../../up"};
    Inbound b;
    std::vector<Offer> offers;
    for (std::size_t i = 0; i < names.size(); ++i)
        offers.push_back(offer(names[i], "data" + std::to_string(i)));
    LinePair line;
    ReceiveEnd r(line.b, b.opt);
    std::vector<int> answers;
    std::thread rx([&] { r.receiver.Get_Zmodem(b.in(), nullptr, kZedZap, false); });
    {
        RecordingLog slog;
        MTask task(true);
        ZFraming z(line.a, slog, b.opt, task);
        answers = rawSend(z, offers);
    }
    rx.join();
    ASSERT_EQ(answers.size(), names.size()) << r.log.utf8Text();
    int refused = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (answers[i] == ZFERR)
            ++refused;
        else
            EXPECT_EQ(answers[i], ZRINIT) << i;
    }
    EXPECT_EQ(refused, 3) << r.log.utf8Text(); // "", ".", ".."
    EXPECT_TRUE(r.log.contains("Недопустимое имя файла `' - не принимаем"_cp)) << r.log.utf8Text();
    // Every file written is a plain name directly inside the inbound.
    int inside = 0;
    for (const auto& e : fs::recursive_directory_iterator(b.dir.path())) {
        if (!e.is_regular_file()) continue;
        std::string p = e.path().string();
        EXPECT_EQ(p.rfind(b.in(), 0), 0u) << p;
        std::string n = e.path().filename().string();
        EXPECT_EQ(n, safeReceivedName(n)) << n;
        EXPECT_LE(n.size(), kMaxReceivedName);
        ++inside;
    }
    EXPECT_EQ(inside, static_cast<int>(names.size()) - refused);
    EXPECT_EQ(TempDir::readFile(b.in() + "x"), "data0");
    EXPECT_EQ(TempDir::readFile(b.in() + "passwd"), "data1");
    EXPECT_EQ(TempDir::readFile(b.in() + "c"), "data2");
    EXPECT_FALSE(fs::exists(b.in() + "-rf"));
    EXPECT_FALSE(fs::exists(b.in() + ".hidden"));
}

TEST(ReceiveNames, SafeNameAndDuplicates) {
    struct Case {
        const char* sent;
        const char* safe;
    } cases[] = {{"../../x", "x"}, {"C:\\FIDO\\FILE.ZIP", "FILE.ZIP"},
                 {"..", ""},       {"a b;c", "a_b_c"},
                 {"-x", "_x"},     {"Пакет.pkt", "Пакет.pkt"}};
    for (const auto& c : cases)
        EXPECT_EQ(safeReceivedName(c.sent), c.safe) << c.sent;
    std::string cut = safeReceivedName(std::string(300, 'a') + ".zip");
    EXPECT_EQ(cut.size(), kMaxReceivedName);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".zip");

    TempDir d("zmdup");
    struct Dup {
        std::vector<std::string> present;
        const char* name;
        const char* expect;
    } dups[] = {
        {{"a.pkz"}, "A.PKZ", "A.Pl0"},
        {{"a.su9"}, "A.SU9", "A.Sua"},
        // Packets and .tic files keep their extension under a new base name.
        {{"PKT5.PKT"}, "PKT5.PKT", "5F3A1B2C.PKT"},
        {{"0000abcd.pkt", "5F3A1B2C.PKT"}, "0000abcd.pkt", "5f3a1b2d.pkt"},
        {{"x.tic"}, "X.TIC", "5F3A1B2C.TIC"},
        {{"abc.Tic"}, "abc.Tic", "5F3A1B2C.Tic"},
        {{"FILE.ZIP", "FILE.ZIQ"}, "file.zip", "File.Zir"},
        {{"NAME9"}, "NAME9", "Namea"},
        {{}, "free.txt", "free.txt"},
    };
    for (const auto& c : dups) {
        TempDir t("zmdup");
        for (const auto& p : c.present)
            t.write(p, "x");
        EXPECT_EQ(duplicateName(t / c.name, 0x5F3A1B2C), t / c.expect) << c.name;
    }
}

// The free-space check refuses a file that does not fit with ZFERR; the batch goes on.
TEST(ReceiveSpace, RefusesWhatDoesNotFit) {
    Inbound b;
    std::string big = source(b, "big.arc", std::string(20000, 'b'), kTime);
    std::string small = source(b, "small.arc", "small", kTime);
    LinePair line;
    SendEnd s(line.a, b.opt);
    ReceiveEnd r(line.b, b.opt);
    r.receiver.setFreeSpaceQuery([](const std::string&) { return 25000LL; });
    PairResult res = runBatch(line, s, r, {{big, ""}, {small, ""}}, kDirZap, b.in());
    EXPECT_EQ(res.sent, (std::vector<int>{3, 0, 0})) << s.log.utf8Text() << r.log.utf8Text();
    EXPECT_TRUE(
        r.log.contains("Файл `big.arc' - нет места на диске, осталось 25000, требуется 20000"_cp));
    EXPECT_FALSE(fs::exists(b.in() + "big.arc"));
    EXPECT_EQ(TempDir::readFile(b.in() + "small.arc"), "small");
    // A failed query counts as no space at all.
    LinePair line2;
    SendEnd s2(line2.a, b.opt);
    ReceiveEnd r2(line2.b, b.opt);
    r2.receiver.setFreeSpaceQuery([](const std::string&) {
        errno = EIO;
        return -1LL;
    });
    PairResult res2 = runBatch(line2, s2, r2, {{small, ""}}, kDirZap, b.in());
    EXPECT_EQ(res2.sent, (std::vector<int>{3, 0}));
    EXPECT_TRUE(r2.log.contains("Ошибка в DosQueryFSInfo - 5"_cp));
}

TEST(ReceiveText, ConvertsLineEndsAndStopsAtEof) {
    TextConverter t;
    std::vector<std::uint8_t> out;
    const std::string a = "a\nb\rc";
    const std::string rest = "d\x1a"
                             "more";
    t.convert(reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<int>(a.size()), out);
    t.convert(reinterpret_cast<const std::uint8_t*>(rest.data()), static_cast<int>(rest.size()),
              out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "a\r\nb\r\ncd");
}

// The start-up check frees the records whose partial file has gone.
TEST(ReceiveResume, StartupCheckFreesRecordsWithoutFiles) {
    TempDir d("zmbase");
    ZmodemOptions opt;
    opt.BaseName = d / "Kolok.Bas";
    RecordingLog log;
    {
        ResumeBase base(log, opt);
        ASSERT_EQ(base.openBase(1), 0);
        for (const char* name : {"kept.zip", "gone.zip"}) {
            ResumeRecord r;
            r.targetName = d / name;
            r.size = 10;
            r.fileTime = 1;
            ASSERT_EQ(base.addToBase(r), 0);
            d.write("Temp/" + fs::path(r.tempName).filename().string(), "x");
            if (std::string(name) == "gone.zip") fs::remove(r.tempName);
        }
        base.openBase(0);
    }
    ResumeBase base(log, opt);
    base.startCheck();
    base.waitCheck();
    EXPECT_TRUE(log.contains(" 2 слотов, свободно 0, освобождено 1"_cp)) << log.utf8Text();
    ASSERT_EQ(base.openBase(1), 0);
    EXPECT_EQ(base.findInBase(10, 1, d / "kept.zip"), 1);
    EXPECT_EQ(base.findInBase(10, 1, d / "gone.zip"), 0);
    base.openBase(0);
}

namespace {
// The operator presses (and confirms) Alt-S once the file's data has begun.
class AltS : public TransferView {
  public:
    int keyCheck(int mode) override { return mode == 2 && ++blocks_ == 3 ? 's' : 0; }

  private:
    int blocks_ = 0;
};
} // namespace

// Alt-S keeps the part received as the finished file, unlisted; the next file comes normally.
TEST(ReceiveKeys, AltSSkipsKeepingThePart) {
    Inbound b;
    std::string first = source(b, "first.arc", randomBytes(200000, 5), kTime);
    std::string second = source(b, "second.arc", "second", kTime);
    LinePair line;
    SendEnd s(line.a, b.opt);
    AltS keys;
    ReceiveEnd r(line.b, b.opt, keys);
    std::string listPath = b.dir / "list";
    std::FILE* list = std::fopen(listPath.c_str(), "w+");
    PairResult res = runBatch(line, s, r, {{first, ""}, {second, ""}}, kZedZap, b.in(), list);
    std::fclose(list);
    EXPECT_EQ(res.received, 0) << r.log.utf8Text();
    EXPECT_EQ(res.sent, (std::vector<int>{0, 0, 0})) << s.log.utf8Text();
    EXPECT_TRUE(r.log.contains("Отказ от пpиема по Alt-S"_cp));
    EXPECT_TRUE(s.log.contains("Отказ от приема файла во вpемя пеpедачи"_cp)) << s.log.utf8Text();
    const auto kept = fs::file_size(b.in() + "first.arc");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 200000u);
    EXPECT_EQ(TempDir::readFile(b.in() + "second.arc"), "second");
    EXPECT_EQ(TempDir::readFile(listPath), b.in() + "second.arc\n");
}

namespace {
// A sink that keeps what the receiver hands over instead of writing it.
class RecordingSink : public ReceiveSink {
  public:
    struct Start {
        std::string path;
        bool continueFile;
        bool textMode;
    };
    std::vector<Start> starts;
    std::string data;
    int stops = 0;
    int stopResult = 0; // what stop() reports once data has come
    int start(const std::string& path, bool continueFile, bool textMode, long& length) override {
        starts.push_back({path, continueFile, textMode});
        length = 0;
        open_ = true;
        return 0;
    }
    int handOff(const std::uint8_t* block, int length) override {
        data.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(length));
        return 0;
    }
    int stop() override {
        if (open_) ++stops;
        open_ = false;
        return data.empty() ? 0 : stopResult;
    }
    bool active() const override { return open_; }

  private:
    bool open_ = false;
};
} // namespace

// A sender on one end of a line and a receiver writing through the recording sink on the other.
struct SinkRig {
    Inbound b;
    LinePair line;
    SendEnd s{line.a, b.opt};
    RecordingLog log;
    MTask task{true};
    TransferStats stats;
    ZFraming z{line.b, log, b.opt, task};
    TransferProgress progress{log, headlessTransferView(), stats, false};
    ResumeBase resume{log, b.opt};
    RecordingSink sink;
    ZReceiver receiver{z, progress, stats, resume, sink};

    // Sends one file and ends the batch; returns the receiver's result, the sender's in sent.
    int transfer(const std::string& src, std::FILE* list, int& sent) {
        int got = -9;
        std::thread rx([&] { got = receiver.Get_Zmodem(b.in(), list, kZedZap, false); });
        sent = s.sender.Send_Zmodem(src, "", 0, kZedZap);
        EXPECT_EQ(s.sender.Send_Zmodem("", "", -1, kZedZap), 0);
        rx.join();
        return got;
    }
};

// The receiver parses the line and hands every good subpacket over in order; writing is the
// sink's business.
TEST(ReceiveSinkSeam, BlocksArriveInOrder) {
    SinkRig r;
    const std::string content = randomBytes(70000, 8);
    std::string src = source(r.b, "data.bin", content, kTime);
    int sent = -9;
    EXPECT_EQ(r.transfer(src, nullptr, sent), 0) << r.log.utf8Text();
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(r.sink.starts.size(), 1u);
    EXPECT_EQ(r.sink.starts[0].path, r.b.in() + "Temp/data.bin");
    EXPECT_FALSE(r.sink.starts[0].continueFile);
    EXPECT_FALSE(r.sink.starts[0].textMode);
    EXPECT_EQ(r.sink.stops, 1);
    EXPECT_TRUE(r.sink.data == content);
}

// A write that fails when the last data reaches the disk: the file must not count as
// received (ZFERR to the sender, nothing in the received-files list).
TEST(ReceiveSinkSeam, FailedLastWriteIsNoDelivery) {
    SinkRig r;
    std::string src = source(r.b, "data.bin", randomBytes(30000, 4), kTime);
    r.sink.stopResult = -1;
    std::string listPath = r.b.dir / "list";
    std::FILE* list = std::fopen(listPath.c_str(), "w+");
    int sent = -9;
    EXPECT_EQ(r.transfer(src, list, sent), 0) << r.log.utf8Text();
    EXPECT_EQ(sent, 3) << r.s.log.utf8Text();
    std::fclose(list);
    EXPECT_EQ(TempDir::readFile(listPath), "");
    EXPECT_FALSE(fs::exists(r.b.in() + "data.bin"));
}

// The write-behind sink gathers blocks into large writes: what arrives on the disk is every
// block in order, across many chunks; a write that fails (here: past the file size limit)
// is reported by stop() even when it was the last one.
TEST(WriteBehind, ChunksInOrderAndFailureAtTheEnd) {
    TempDir d("sink");
    RecordingLog log;
    std::mt19937 rng(5);
    const std::string content = randomBytes(3 * WriteBehindSink::kChunkSize + 12345, 6);
    auto feed = [&](WriteBehindSink& sink) {
        int rc = 0;
        for (std::size_t at = 0; at < content.size() && rc == 0;) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 8192, content.size() - at);
            rc = sink.handOff(reinterpret_cast<const std::uint8_t*>(content.data()) + at,
                              static_cast<int>(n));
            at += n;
        }
        return rc;
    };
    {
        WriteBehindSink sink(log);
        long length = -1;
        ASSERT_EQ(sink.start(d / "whole", false, false, length), 0);
        EXPECT_EQ(feed(sink), 0);
        EXPECT_EQ(sink.stop(), 0);
        EXPECT_TRUE(TempDir::readFile(d / "whole") == content);
    }
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = content.size() - 1000; // only the very last write fails
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        WriteBehindSink sink(log);
        long length = -1;
        ASSERT_EQ(sink.start(d / "cut", false, false, length), 0);
        EXPECT_EQ(feed(sink), 0);
        const int stopped = sink.stop();
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(stopped, -1);
        EXPECT_TRUE(log.contains("Ошибка записи"_cp)) << log.utf8Text();
    }
}

// A sender's opening ZRQINIT crosses the ZRINIT the receiver starts with: it is not answered with
// a second ZRINIT (two of them back to back can be read in one piece and one kept for later),
// but a ZRQINIT after it is.
TEST(ReceiveStart, OnlyAZrqinitAfterTheCrossingOneIsAnswered) {
    const struct {
        const char* name;
        int zrqinits; // sent once the receiver's ZRINIT has arrived
        int answers;  // ZRINITs that follow it before the file's ZRPOS
    } cases[] = {{"crossing", 1, 0}, {"crossing and repeated", 2, 1}, {"three", 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zmcross");
        LinePair line;
        ReceiveEnd r(line.a, ZmodemOptions{});
        const std::string inbound = (dir.path() / "in").string();
        int received = 99;
        std::thread rx([&] { received = r.receiver.Get_Zmodem(inbound, nullptr, kZedZap, false); });

        RecordingLog log;
        ZmodemOptions opt;
        MTask task(true);
        ZFraming z(line.b, log, opt, task);
        z.Z_ComputeTimeout();
        auto next = [&] {
            for (int i = 0; i < 40; ++i)
                if (const int h = z.Z_GetHeader(z.rxHdr); h >= 0) return h;
            return int{ZTIMEOUT};
        };
        ASSERT_EQ(next(), ZRINIT);
        for (int i = 0; i < c.zrqinits; ++i) {
            z.Z_SetHeaderLong(0);
            z.Z_SendHexHeader(ZRQINIT, z.txHdr);
        }
        const std::string info = std::string("x.bin") + '\0' + "3 0 100644";
        z.txCrc32Wish = true;
        std::memset(z.txHdr, 0, 4);
        z.Z_SendBinaryHeader(ZFILE, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>(info.data()),
                      static_cast<int>(info.size()), ZCRCW);
        int zrinits = 0, h;
        while ((h = next()) == ZRINIT)
            ++zrinits;
        EXPECT_EQ(h, ZRPOS);
        EXPECT_EQ(zrinits, c.answers);
        z.Z_SetHeaderLong(0);
        z.Z_SendBinaryHeader(ZDATA, z.txHdr);
        z.ZS_SendData(reinterpret_cast<const std::uint8_t*>("abc"), 3, ZCRCE);
        z.Z_SetHeaderLong(3);
        z.Z_SendBinaryHeader(ZEOF, z.txHdr);
        EXPECT_EQ(next(), ZRINIT);
        z.Z_SetHeaderLong(0);
        z.Z_SendBinaryHeader(ZFIN, z.txHdr);
        EXPECT_EQ(next(), ZFIN);
        static_cast<void>(line.b.putByte(true, 'O'));
        static_cast<void>(line.b.putByte(true, 'O'));
        rx.join();
        EXPECT_EQ(received, 0);
        EXPECT_EQ(TempDir::readFile(inbound + "/x.bin"), "abc");
    }
}
