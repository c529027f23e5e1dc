// The scanner over an outbound written the way Unix FTN programs write it (lower case) mixed
// with upper- and mixed-case names, zone and point directories, file boxes and node boxes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>

#include "helpers.h"
#include "mailflow/queue.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

namespace {

struct Expect {
    FIDOAddress addr;
    // crash mail/xmail/files, normal mail/xmail/files, hold mail/xmail/files, request
    std::int64_t cm, cx, cf, nm, nx, nf, hm, hx, hf, req;
    int poll;
    int flavour;
    bool callOutsideZmh, callInZmh;
    const char* state; // state column of the queue line outside ZMH
};

class ScanFixture : public ::testing::Test {
  protected:
    TempDir tmp;
    RecordingLog log;
    PolicyFixture pf;
    SystemTable systems;
    QueueView view;
    std::unique_ptr<Outbound> ob;
    std::unique_ptr<Queue> queue;

    void SetUp() override {
        pf.policy.maxTry = 5;
        ob = std::make_unique<Outbound>(OutboundOptions{tmp / "out/", 2, tmp / "boxes/"}, log);
    }
    void makeQueue(CallRules rules = {}) {
        queue = std::make_unique<Queue>(*ob, pf.policy, systems, std::move(rules), log, view);
    }
    std::string file(const std::string& name, std::size_t size) {
        mftest::writeSized(tmp / name, size);
        return tmp / name;
    }
};

} // namespace

TEST_F(ScanFixture, FindsExactlyTheExpectedEntries) {
    const std::string pkt = file("files/mail.pkt", 100), zip = file("files/soft.zip", 300);
    const std::string bundle = file("files/0000ffff.mo1", 200),
                      echo = file("files/00001111.tu0", 60);
    // 2:5020/1: upper- and mixed-case names; the list prefixes are stripped, a missing file
    // skipped.
    mftest::writeFile(tmp / "out/139C0001.FLO", "#" + pkt + " \r\n^" + zip + "\n$" + bundle +
                                                    "\n\n" + tmp / "files/gone.zip" + "\n");
    file("out/139c0001.Out", 1000);
    // 2:5020/2: an empty normal list is a poll; a request file in upper case.
    file("out/139c0002.flo", 0);
    file("out/139c0002.REQ", 15);
    // 2:5020/3: an empty crash list next to a packet: poll 3, crash.
    file("out/139c0003.clo", 0);
    file("out/139c0003.out", 10240);
    // 2:5020/4: a .dut alone is normal mail; 2:5020/5: next to a list too.
    file("out/139c0004.dut", 40);
    file("out/139c0005.dut", 50);
    file("out/139c0005.flo", 0);
    // Point 2:5020/1.3 in the point directory; hold mail only.
    file("out/139c0001.pnt/00000003.hut", 70);
    // Zone 1 in out.001; out.bak is no zone directory.
    file("out.001/018c002d.cut", 500);
    file("OUT.BAK/139c0009.out", 10);
    // File boxes: hold box of 2:5020/10, plain box of 2:5020/11, an unknown suffix and a long name.
    file("boxes/024ss00a.00H/soft.zip", 400);
    file("boxes/024SS00B.00/x.pkt", 30);
    file("boxes/024ss00b.00/empty.zip", 0);
    file("boxes/024ss00c.00x/soft.zip", 5);
    file("boxes/024ss00d.00hh/soft.zip", 5);
    // 2:5020/12: unpublished phone: Hold, "Hе будем".
    file("out/139c000c.out", 10);
    // 2:5020/13: six failures with MaxTry 5.
    file("out/139c000d.out", 10);
    mftest::writeFile(tmp / "out/139c000d.try", std::string("\x01\x00\x06\x00\x04"
                                                            "BUSY",
                                                            9));
    // 2:5020/14: echomail only: not called during ZMH. An over-long line is logged and skipped.
    mftest::writeFile(tmp / "out/139c000e.flo", std::string(300, 'x') + "\n" + echo + "\n");
    // 2:5020/15: listed without time flags: callable only during ZMH.
    file("out/139c000f.out", 10);
    // 2:5020/16: listed as Down: normal mail waits; 2:5020/17: Down, but crash goes out.
    file("out/139c0010.out", 10);
    file("out/139c0011.cut", 10);
    // 2:5020/20: configured with a crash node box.
    file("nodebox/crash/a.pkt", 20);
    // 2:5020/21: configured Crash, only hold mail: still crash.
    file("out/139c0015.hut", 30);

    for (int n : {1, 2, 3, 4, 5, 9, 10, 11, 13, 14, 20})
        pf.list({2, 5020, std::uint16_t(n)}, "7-095-1234567");
    pf.list({2, 5020, 1, 3}, "7-095-1234567");
    pf.list({1, 396, 45}, "1-396-45");
    pf.list({2, 5020, 12}, "-Unpublished-");
    pf.list({2, 5020, 15}, "7-095-1111111", "");
    pf.list({2, 5020, 16}, "7-095-1111111", "CM", "Down");
    pf.list({2, 5020, 17}, "7-095-1111111", "CM", "Down");
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 20);
    s.crashBox = tmp / "nodebox/crash/";
    systems.add(NodeConfig(s, pf.policy));
    NodeSection crash;
    crash.address = FIDOAddress(2, 5020, 21);
    crash.phone = "222";
    crash.time = hours(0, 0);
    crash.mode = Crash;
    systems.add(NodeConfig(crash, pf.policy));
    makeQueue();
    queue->rescan();

    const Expect expected[] = {
        //                        cm  cx cf  nm     nx   nf   hm hx hf  req poll flavour  out    zmh
        {{1, 396, 45}, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Crash, true, true, "Hе звонили"},
        {{2, 5020, 1}, 0, 0, 0, 1100, 200, 300, 0, 0, 0, 0, 0, Normal, true, true, "Hе звонили"},
        {{2, 5020, 1, 3}, 0, 0, 0, 0, 0, 0, 70, 0, 0, 0, 0, Hold, false, false, "Hе будем"},
        {{2, 5020, 2}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 2, Normal, true, true, "Hе звонили"},
        {{2, 5020, 3}, 0, 0, 0, 10240, 0, 0, 0, 0, 0, 0, 3, Crash, true, true, "Hе звонили"},
        {{2, 5020, 4}, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, Normal, true, true, "Hе звонили"},
        {{2, 5020, 5}, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, Normal, true, true, "Hе звонили"},
        {{2, 5020, 10}, 0, 0, 0, 0, 0, 0, 0, 0, 400, 0, 0, Hold, false, false, "Hе будем"},
        {{2, 5020, 11}, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, Normal, true, true, "Hе звонили"},
        {{2, 5020, 12}, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, Hold, false, false, "Hе будем"},
        {{2, 5020, 13}, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, Normal, false, false, "Hет набоpа"},
        {{2, 5020, 14}, 0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, Normal, true, false, "Hе звонили"},
        {{2, 5020, 15}, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, Normal, false, true, "Hе вpемя"},
        {{2, 5020, 16}, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, Normal, false, false, "Hе звонили"},
        {{2, 5020, 17}, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Crash, true, true, "Hе звонили"},
        {{2, 5020, 20}, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Crash, true, true, "Hе звонили"},
        {{2, 5020, 21}, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, Crash, true, true, "Hе звонили"},
    };
    ASSERT_EQ(queue->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expect& x = expected[i];
        const QueueEntry& e = (*queue)[i];
        SCOPED_TRACE(x.addr.text());
        ASSERT_TRUE(e.isEqual(x.addr)) << e.text();
        EXPECT_EQ((std::vector<std::int64_t>{e.crashMail, e.crashXMail, e.crashFiles, e.normalMail,
                                             e.normalXMail, e.normalFiles, e.holdMail, e.holdXMail,
                                             e.holdFiles, e.request}),
                  (std::vector<std::int64_t>{x.cm, x.cx, x.cf, x.nm, x.nx, x.nf, x.hm, x.hx, x.hf,
                                             x.req}));
        EXPECT_EQ(e.poll, x.poll);
        EXPECT_EQ(e.effectiveFlavour(), x.flavour);
        EXPECT_EQ(e.shouldCall(utcAt(12)), x.callOutsideZmh);
        EXPECT_EQ(e.shouldCall(utcAt(9, 30)), x.callInZmh);
        std::string line = e.line(utcAt(12));
        EXPECT_EQ(line.size(), 78u);
        EXPECT_EQ(utf8FromCp866(line.substr(68)).substr(0, std::string(x.state).size()), x.state);
    }
    EXPECT_EQ((*queue)[10].failures, 6);
    EXPECT_EQ(utf8FromCp866((*queue)[10].lastResult), "BUSY");
    EXPECT_EQ(queue->cursor(), 0);
    EXPECT_TRUE(queue->crashPending());
    EXPECT_TRUE(log.contains("!Пpосканиpовано 17, 00:00"_cp)) << log.utf8().front();
    EXPECT_EQ(log.utf8().front(),
              "Слишком длинная строка в `" + tmp / "out/139c000e.flo' пропущена");
}

// Each flavour letter alone in the outbound of a listed node: whether it makes an entry, and
// how the entry is called.
TEST_F(ScanFixture, FlavourLettersDecideTheCall) {
    struct Case {
        const char* ext;
        std::size_t size;
        bool entry;
        int flavour, poll;
        bool called;
    } cases[] = {
        {"iut", 10, true, Crash, 0, true},  {"ilo", 0, true, Crash, 3, true},
        {"cut", 10, true, Crash, 0, true},  {"clo", 0, true, Crash, 3, true},
        {"dut", 10, true, Normal, 0, true}, {"dlo", 0, true, Normal, 2, true},
        {"out", 10, true, Normal, 0, true}, {"flo", 0, true, Normal, 2, true},
        {"nut", 10, true, Normal, 0, true}, {"nlo", 0, true, Normal, 2, true},
        {"hut", 10, true, Hold, 0, false},  {"hlo", 0, false, 0, 0, false},
        {"qut", 10, false, 0, 0, false},    {"qlo", 0, false, 0, 0, false},
        {"rut", 10, false, 0, 0, false},    {"rlo", 0, false, 0, 0, false},
        {"fut", 10, false, 0, 0, false},    {"olo", 0, false, 0, 0, false},
        {"DUT", 10, true, Normal, 0, true}, {"Dlo", 0, true, Normal, 2, true},
    };
    std::uint16_t node = 1;
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "out/139c%04x.%s", node, c.ext);
        file(name, c.size);
        pf.list({2, 5020, node}, "7-095-1234567");
        ++node;
    }
    makeQueue();
    queue->rescan();
    node = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        QueueEntry* e = queue->find({2, 5020, node++});
        ASSERT_EQ(e != nullptr, c.entry);
        if (!e) continue;
        EXPECT_EQ(e->effectiveFlavour(), c.flavour);
        EXPECT_EQ(e->poll, c.poll);
        EXPECT_EQ(e->shouldCall(utcAt(12)), c.called);
    }
}

// List lines as Unix programs write them: a path keeps its blanks and bytes above 127, only
// the line end and the blanks around the line go; lines already sent count nothing.
TEST_F(ScanFixture, ListLinesNameTheFiles) {
    const std::string blank = file("files/my file.zip", 10), cyr = file("files/файл.pkt", 7),
                      sent = file("files/old.zip", 100);
    struct Case {
        std::string line;
        std::int64_t files, mail;
        int poll;
    } cases[] = {
        {blank + "\r\n", 10, 0, 0},     {"  ^" + cyr + " \t\n", 0, 7, 0},
        {"#" + blank + "\n", 10, 0, 0}, {"$" + cyr + "\n", 0, 7, 0},
        {"~" + sent + "\n", 0, 0, 2},   {tmp / "files/myfile.zip" + "\n", 0, 0, 2},
    };
    std::uint16_t node = 1;
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "out/139c%04x.flo", node++);
        mftest::writeFile(tmp / name, c.line);
    }
    makeQueue();
    queue->rescan();
    node = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QueueEntry* e = queue->find({2, 5020, node++});
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->normalFiles, c.files);
        EXPECT_EQ(e->normalMail, c.mail);
        EXPECT_EQ(e->poll, c.poll);
    }
}

TEST_F(ScanFixture, QueueLineAndCursorAfterRescan) {
    file("out/139c0001.out", 1536);
    file("out/139c0002.out", 10);
    pf.list({2, 5020, 1}, "1");
    pf.list({2, 5020, 2}, "2");
    makeQueue();
    queue->rescan();
    ASSERT_EQ(queue->size(), 2u);
    queue->advance();
    EXPECT_EQ(queue->cursor(), 1);
    queue->rescan(); // the cursor stays on 2:5020/2
    EXPECT_EQ(queue->cursor(), 1);
    std::remove((tmp / "out/139c0002.out").c_str());
    queue->rescan(); // gone: the first entry
    EXPECT_EQ(queue->cursor(), 0);
    EXPECT_EQ(queue->size(), 1u);
    std::string line = (*queue)[0].line(pf.now);
    EXPECT_EQ(line.substr(0, 23), " 2:5020/1        0/0   ");
    EXPECT_EQ(line.substr(22, 46), "  -    -    -    2K   -    -    -    -    -   ");
}

namespace {

// Records what the queue draws in a window of three entry rows.
struct RecordingView : QueueView {
    std::vector<std::string> events;
    int queueHeight() const override { return 3; }
    void scanPopupOpen(const std::string& a) override { events.push_back("popup " + a); }
    void scanPopupClose() override { events.push_back("popdown"); }
    void queueClear() override { events.clear(); }
    void queueEmpty(const std::string& t) override { events.push_back(utf8FromCp866(t)); }
    void queueRow(int row, const std::string& t, Colour c) override {
        events.push_back(std::to_string(row) + (t[0] == '\x10' ? ">" : " ") + t.substr(1, 9) +
                         std::to_string(c));
    }
    void queueMarks(bool up, bool down) override {
        events.push_back(std::string(up ? "^" : "-") + (down ? "v" : "-"));
    }
};

} // namespace

TEST_F(ScanFixture, QueueWindowRowsAndBrowsing) {
    RecordingView rv;
    Queue q(*ob, pf.policy, systems, {}, log, rv);
    q.rescan();
    EXPECT_EQ(rv.events, (std::vector<std::string>{"* Очередь пуста *", "--"}));
    for (int n = 1; n <= 5; ++n) {
        file("out/139c000" + std::to_string(n) + (n == 2 ? ".cut" : ".hut"), 10);
        pf.list({2, 5020, std::uint16_t(n)}, "1");
    }
    q.rescan();
    EXPECT_EQ(rv.events,
              (std::vector<std::string>{"2>2:5020/1 1", "3 2:5020/2 3", "4 2:5020/3 1", "-v"}));
    EXPECT_EQ(q[0].displayRow, 2);
    EXPECT_EQ(q[3].displayRow, 0);
    EXPECT_TRUE(q.browsable());
    EXPECT_FALSE(q.scrollUp());
    EXPECT_TRUE(q.scrollDown());
    EXPECT_TRUE(q.scrollDown());
    EXPECT_FALSE(q.scrollDown());
    EXPECT_EQ(rv.events,
              (std::vector<std::string>{"2 2:5020/3 1", "3 2:5020/4 1", "4 2:5020/5 1", "^-"}));
    q.endBrowse();
    EXPECT_EQ(q.top(), 0);
    // The crash entry is offered first; the cursor moves to it.
    EXPECT_EQ(q.nextToCall(), &q[1]);
    EXPECT_EQ(q.cursor(), 1);
    // A scan with the pop-up for an address accepted in a session.
    QueueEntry e = q.makeEntry({2, 5020, 2});
    rv.events.clear();
    q.scanEntry(e, true);
    EXPECT_EQ(rv.events, (std::vector<std::string>{"popup 2:5020/2", "popdown"}));
    EXPECT_EQ(e.crashMail, 10);
}

TEST_F(ScanFixture, CallListsDecideTheEnableState) {
    file("out/139c0001.out", 10);
    file("out/139c0002.out", 10);
    file("out/139c0003.out", 10);
    pf.list({2, 5020, 1}, "1", "CM,XA");
    pf.list({2, 5020, 2}, "2", "CM,V32B");
    pf.list({2, 5020, 3}, "3", "CM,XA");
    CallRules rules;
    rules.allowed.push_back(CallRule::fromPattern(CallRule::Flag, "^XA$"));
    rules.allowed.push_back(CallRule::fromPattern(CallRule::Flag, "(")); // refused: never matches
    rules.exept.push_back(CallRule::fromPattern(CallRule::Address, "^2:5020/3$"));
    makeQueue(std::move(rules));
    queue->rescan();
    ASSERT_EQ(queue->size(), 3u);
    EXPECT_TRUE((*queue)[0].enabled);
    EXPECT_FALSE((*queue)[1].enabled); // not allowed
    EXPECT_FALSE((*queue)[2].enabled); // excepted
    EXPECT_EQ(utf8FromCp866((*queue)[1].line(pf.now).substr(68, 9)), "Запpещено");
    EXPECT_FALSE((*queue)[2].shouldCall(pf.now));
    // Choosing: the crash-free queue offers the first callable entry.
    EXPECT_EQ(queue->nextToCall(), &(*queue)[0]);
}

TEST_F(ScanFixture, LongListsAndFilesListedForSeveralAddresses) {
    const std::string a = file("files/a.zip", 10), b = file("files/b.pkt", 7),
                      c = file("files/c.tu0", 3);
    mftest::writeSized(tmp / "files/dir/x", 1);
    // A list of some 40 KB read in blocks: names and an over-long line cross block edges, the
    // last line has no line end; a directory named in it is no file.
    std::string list;
    for (int i = 0; i < 1000; ++i)
        list += (i % 2 ? "^" + a : b) + "\r\n";
    list += std::string(9000, 'y') + "\n" + tmp / "files/dir" + "\n" + c;
    mftest::writeFile(tmp / "out/139c0001.flo", list);
    // The same files listed for a second address count there too.
    mftest::writeFile(tmp / "out/139c0002.hlo", a + "\n" + a + "\n" + b);
    file("out/139c0002.hut", 1);
    makeQueue();
    queue->rescan();
    ASSERT_EQ(queue->size(), 2u);
    const QueueEntry& first = (*queue)[0];
    EXPECT_EQ(first.normalFiles, 500 * 10);
    EXPECT_EQ(first.normalMail, 500 * 7);
    EXPECT_EQ(first.normalXMail, 3);
    EXPECT_EQ(log.utf8().front(),
              "Слишком длинная строка в `" + tmp / "out/139c0001.flo' пропущена");
    EXPECT_EQ((*queue)[1].holdFiles, 20);
    EXPECT_EQ((*queue)[1].holdMail, 1 + 7);
    // A single scan outside a rescan gives the same sizes.
    QueueEntry again = queue->makeEntry({2, 5020, 1});
    queue->scanEntry(again, false);
    EXPECT_EQ((std::vector<std::int64_t>{again.normalFiles, again.normalMail, again.normalXMail}),
              (std::vector<std::int64_t>{5000, 3500, 3}));
}

TEST_F(ScanFixture, EveryZoneDirectoryIsReadWithFewDescriptorsLeft) {
    // The scan holds directories open for its look-ups, but not one for each zone directory:
    // with many of them the descriptors would run out and later listings come back empty.
    constexpr int kZones = 64;
    for (int z = 3; z < 3 + kZones; ++z) {
        char name[32];
        std::snprintf(name, sizeof name, "out.%03x/139c0001.out", z);
        file(name, 10);
    }
    makeQueue();
    const auto open = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = open + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    queue->rescan();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(queue->size(), std::size_t{kZones});
}

namespace {

// Keeps the whole text of every row the queue window draws.
struct RowsView : QueueView {
    std::map<int, std::string> rows;
    int queueHeight() const override { return 10; }
    void queueClear() override { rows.clear(); }
    void queueRow(int row, const std::string& t, Colour) override { rows[row] = t; }
};

} // namespace

// Many entries share what the call decision reads of their configuration; each must still be
// judged by its own working hours, and the window must show what the entry itself gives.
TEST_F(ScanFixture, EachEntryKeepsItsOwnWorkingHours) {
    pf.policy.windowFromFlags = [](const std::string& f) -> Window {
        if (f == "CM") return hours(0, 0);
        if (f == "TAB") return hours(0, 6);
        if (f == "TEX") return hours(11, 13);
        return hours(0, 0, false);
    };
    struct Case {
        std::uint16_t node;
        const char* flags; // nodelist flags
        bool configured;   // a system section with the hours 11-13 of its own
        bool atNoon, inZmh;
    } cases[] = {
        {1, "CM", false, true, true},         {2, "U,TAB", false, false, false},
        {3, "U,TEX", false, true, false},     {4, "XA", false, false, true},
        {5, "U,TAB", true, true, false},      {6, "U,TEX", false, true, false},
        {7, "XA,U,TAB", false, false, false},
    };
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "out/139c%04x.out", c.node);
        file(name, 10);
        pf.list({2, 5020, c.node}, "7-095-1234567", c.flags);
        if (c.configured) {
            NodeSection s;
            s.address = FIDOAddress(2, 5020, c.node);
            s.time = hours(11, 13);
            systems.add(NodeConfig(s, pf.policy));
        }
    }
    RowsView rows;
    Queue q(*ob, pf.policy, systems, {}, log, rows);
    for (const std::time_t now : {utcAt(12), utcAt(9, 30)}) {
        pf.now = now;
        q.rescan();
        ASSERT_EQ(q.size(), std::size(cases));
        for (std::size_t i = 0; i < q.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.node);
            const bool open = now == utcAt(12) ? c.atNoon : c.inZmh;
            EXPECT_EQ(q[i].shouldCall(now), open);
            std::string drawn = rows.rows[static_cast<int>(i) + 2];
            drawn[0] = ' ';
            EXPECT_EQ(drawn, q[i].line(now));
            EXPECT_EQ(utf8FromCp866(drawn.substr(68, 8)) == "Hе вpемя", !open);
        }
        // The first entry open now is offered, by the same judgement.
        std::size_t first = 0;
        while (!(now == utcAt(12) ? cases[first].atNoon : cases[first].inZmh))
            ++first;
        EXPECT_EQ(q.nextToCall(), &q[first]);
    }
}

// The entry handed out for a call is the queue's: what the call driver does to it through the
// queue stays in the queue, and a copy leaves the queue as it was.
TEST_F(ScanFixture, ChangesToAHandedOutEntryStayInTheQueue) {
    for (std::uint16_t n = 1; n <= 3; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "out/139c%04x.out", n);
        file(name, 10);
        pf.list({2, 5020, n}, "7-095-1234567");
    }
    RowsView rows;
    Queue q(*ob, pf.policy, systems, {}, log, rows);
    q.rescan();
    QueueEntry* e = q.nextToCall();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->isEqual(FIDOAddress(2, 5020, 1)));
    q.drawQueue();
    EXPECT_EQ(e->displayRow, 2);
    q.recordAttempt(*e, "BUSY", false);
    EXPECT_EQ(utf8FromCp866(rows.rows[2].substr(68, 4)), "BUSY");

    // A copy's attempt is written to the ".try" file but not into the queue's entry; reading
    // the file into the queue's entry takes it up.
    QueueEntry copy = q.makeEntry({2, 5020, 1});
    q.recordAttempt(copy, "NO CARRIER", false);
    EXPECT_EQ(q.find({2, 5020, 1})->failures, 1);
    q.readTry(*e);
    EXPECT_EQ(q.find({2, 5020, 1})->failures, 2);
    EXPECT_EQ(utf8FromCp866(q[0].lastResult), "NO CARRIER");

    // A scan of the handed-out entry updates the queue's sizes; the entry stays valid while
    // others come and go, and is the one the queue hands out again.
    file("out/139c0001.cut", 5);
    q.scanEntry(*e, false);
    EXPECT_EQ(q.find({2, 5020, 1})->crashMail, 5);
    EXPECT_TRUE(q.add(q.makeEntry({2, 5020, 7})));
    q.remove(1);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.find({2, 5020, 1}), e);
    EXPECT_EQ(e->failures, 2);
    EXPECT_EQ(q.find({2, 5020, 2}), nullptr);
    q.drawQueue();
    EXPECT_EQ(rows.rows[2].substr(0, 14), "\x10"
                                          "2:5020/1     ");
}
