#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "helpers.h"
#include "mailflow/splitter.h"
#include "platform/clock.h"
#include "platform/files.h"

using namespace kolok;
using namespace kolok::mftest;

namespace {

constexpr std::size_t kLimit = 100 * 1024; // Size 100

struct SplitterFixture : ::testing::Test {
    TempDir tmp;
    RecordingLog log;
    Outbound ob{OutboundOptions{tmp / "out/", 2, tmp / "boxes/"}, log};
    std::atomic<int> rtsOff{0}, rtsOn{0};

    SplitterOptions options(bool deleteOn = false) {
        SplitterOptions o;
        o.sizeKb = 100;
        o.circle = 0;
        o.deleteOn = deleteOn;
        o.weekday = [] { return 1; };
        return o;
    }
    Splitter make(bool deleteOn = false) {
        return Splitter(ob, options(deleteOn), log, [this](bool on) { (on ? rtsOn : rtsOff)++; });
    }
    std::string bundle(const std::string& name, std::size_t size) {
        writeSized(tmp / ("mail/" + name), size);
        return tmp / ("mail/" + name);
    }
    std::vector<std::string> boxFiles(const std::string& box) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp / ("boxes/" + box), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST(BundleExtension, AdvancesThroughTheDayTable) {
    struct Case {
        const char* from;
        int weekday;
        const char* to;
    } cases[] = {
        {"", 1, "MO0"},    {"", 0, "SU0"},    {"MO5", 1, "MO6"}, {"MO9", 1, "MOA"},
        {"MOZ", 1, "TU0"}, {"SAZ", 1, "SU0"}, {"moz", 1, "mo{"}, {"mob", 1, "moc"},
        {"MOa", 1, "MOb"}, {"Su8", 3, "Su9"},
    };
    for (const auto& c : cases) {
        std::string ext = c.from;
        EXPECT_EQ(nextBundleExtension(ext, c.weekday), NextExtension::Advanced) << c.from;
        EXPECT_EQ(ext, c.to) << c.from;
    }
    std::string broken = "XXZ";
    EXPECT_EQ(nextBundleExtension(broken, 1), NextExtension::DayNotFound);
}

TEST(BundleExtension, OneNameTakes252BoxNamesThenEnds) {
    std::string ext = "MO5";
    std::set<std::string> seen{ext};
    int steps = 0;
    do {
        ASSERT_EQ(nextBundleExtension(ext, 1), NextExtension::Advanced);
        seen.insert(ext);
        ++steps;
    } while (ext != "MO5" && steps < 1000);
    EXPECT_EQ(steps, 252);
    EXPECT_EQ(seen.size(), 252u);
}

// One list of 2:5020/1 with one line; what happens to the list, the old file and the box.
TEST_F(SplitterFixture, OneLineByPrefixSizeAndDelete) {
    struct Case {
        const char* label;
        char prefix; // 0 none
        std::size_t size;
        bool deleteOn;
        bool moved;        // the line leaves the list, the box gets the bundle
        long long oldSize; // the old file afterwards, -1 gone
    } cases[] = {
        {"^ above", '^', kLimit + 1, false, true, -1},
        {"^ at the limit", '^', kLimit, false, false, kLimit},
        {"^ Delete on", '^', kLimit + 1, true, true, -1},
        {"# Delete off", '#', kLimit + 1, false, true, 0},
        {"# Delete on", '#', kLimit + 1, true, true, -1},
        {"none", 0, kLimit + 1, false, true, kLimit + 1},
        {"none Delete on", 0, kLimit + 1, true, true, kLimit + 1},
        {"$", '$', kLimit + 1, false, false, kLimit + 1},
        {"$ Delete on", '$', kLimit + 1, true, false, kLimit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(tmp / "out");
        std::filesystem::remove_all(tmp / "boxes");
        std::filesystem::remove_all(tmp / "mail");
        const std::string file = bundle("00010002.MO1", c.size);
        const std::time_t stamp = 1700000000;
        ASSERT_EQ(setFileTime(file, stamp), 0);
        std::string line = (c.prefix ? std::string(1, c.prefix) : std::string()) + file + "\n";
        writeFile(tmp / "out/139c0001.clo", line);
        Splitter s = make(c.deleteOn);
        const SplitCounts n = s.cycle();
        EXPECT_EQ(n.seen, c.prefix == '$' ? 0 : 1);
        EXPECT_EQ(n.moved, c.moved ? 1 : 0);
        EXPECT_EQ(fileSizeOf(file), c.oldSize);
        EXPECT_FALSE(exists(tmp / "out/139c0001.Spl"));
        if (c.moved) {
            EXPECT_FALSE(exists(tmp / "out/139c0001.clo")) << "a list emptied is deleted";
            ASSERT_EQ(boxFiles("024ss001.00c"), std::vector<std::string>{"00010002.Mo1"});
            const std::string moved = tmp / "boxes/024ss001.00c/00010002.Mo1";
            EXPECT_EQ(fileSizeOf(moved), static_cast<long long>(c.size));
            struct stat st;
            ASSERT_EQ(::stat(moved.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, stamp);
            EXPECT_TRUE(log.contains("бандлов, пеpенесено 1"_cp));
        } else {
            EXPECT_EQ(readFile(tmp / "out/139c0001.clo"), line);
            EXPECT_TRUE(boxFiles("024ss001.00c").empty());
        }
        EXPECT_FALSE(exists(tmp / "out/139c0001.bsy")) << "the busy flag is given back";
        EXPECT_EQ(rtsOff.load(), rtsOn.load());
    }
}

// A line with a zero byte (a list torn by a crash) names the file before it; the bundle goes
// into the box under a free name, beside the one of that name already waiting there.
TEST_F(SplitterFixture, ALineWithAZeroByteMovesItsBundleUnderAFreeName) {
    struct Case {
        const char* label;
        std::string tail;
    } cases[] = {
        {"zero bytes after the name", std::string(4, '\0')},
        {"another line glued on", std::string(1, '\0') + "^" + tmp / "mail/00010003.MO1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(tmp / "boxes");
        const std::string first = bundle("00010002.MO1", kLimit + 1);
        writeFile(tmp / "out/139c0001.clo", "^" + first + "\n");
        make().cycle();
        ASSERT_EQ(boxFiles("024ss001.00c"), std::vector<std::string>{"00010002.Mo1"});
        const std::string second = tmp / "mail2/00010002.MO1";
        writeSized(second, kLimit + 2);
        writeFile(tmp / "out/139c0001.clo", "^" + second + c.tail + "\n");
        make().cycle();
        EXPECT_EQ(boxFiles("024ss001.00c"),
                  (std::vector<std::string>{"00010002.Mo1", "00010002.Mo2"}));
        EXPECT_EQ(fileSizeOf(tmp / "boxes/024ss001.00c/00010002.Mo1"),
                  static_cast<long long>(kLimit + 1));
        EXPECT_EQ(fileSizeOf(tmp / "boxes/024ss001.00c/00010002.Mo2"),
                  static_cast<long long>(kLimit + 2));
        EXPECT_FALSE(exists(second));
        EXPECT_FALSE(exists(tmp / "out/139c0001.clo"));
    }
}

TEST_F(SplitterFixture, CycleLogLine) {
    const std::string a = bundle("00010002.MO1", kLimit + 1), b = bundle("00010002.TU1", 10);
    writeFile(tmp / "out/139c0001.flo", "^" + a + "\n^" + b + "\n");
    make().cycle();
    ASSERT_EQ(log.count("Сплиттеp: "_cp), 1);
    EXPECT_TRUE(log.contains("Сплиттеp: 00:00, 2 бандлов, пеpенесено 1 (100K)"_cp))
        << log.utf8Text();
    EXPECT_EQ(readFile(tmp / "out/139c0001.flo"), "^" + b + "\n");
    EXPECT_EQ(boxFiles("024ss001.00f"), std::vector<std::string>{"00010002.Mo1"});
}

TEST_F(SplitterFixture, FreeNamesInTheBox) {
    struct Case {
        const char* bundle;
        std::vector<std::string> taken;
        const char* got; // "" none
    } cases[] = {
        {"00010002.MO1", {"00010002.MO1"}, "00010002.Mo2"},
        {"00010002.MO1", {"00010002.mo1", "00010002.Mo2"}, "00010002.Mo3"},
        {"00010002.MOZ", {"00010002.MOZ"}, "00010002.Tu0"},
        {"00010002.SA9", {"00010002.SA9"}, "00010002.Saa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        std::filesystem::remove_all(tmp / "out");
        std::filesystem::remove_all(tmp / "boxes");
        for (const auto& t : c.taken)
            writeFile(tmp / ("boxes/024ss001.00c/" + t), "old");
        const std::string file = bundle(c.bundle, kLimit + 1);
        writeFile(tmp / "out/139c0001.clo", "^" + file + "\n");
        EXPECT_EQ(make().cycle().moved, 1);
        EXPECT_EQ(fileSizeOf(tmp / ("boxes/024ss001.00c/" + std::string(c.got))),
                  static_cast<long long>(kLimit + 1));
        for (const auto& t : c.taken)
            EXPECT_EQ(readFile(tmp / ("boxes/024ss001.00c/" + t)), "old");
    }
}

TEST_F(SplitterFixture, FullBoxKeepsTheLine) {
    std::string ext = "MO1";
    for (int i = 0; i < 252; ++i) {
        writeFile(tmp / ("boxes/024ss001.00c/00010002." + ext), "");
        ASSERT_EQ(nextBundleExtension(ext, 1), NextExtension::Advanced);
    }
    const std::string file = bundle("00010002.MO1", kLimit + 1);
    const std::string list = "^" + file + "\n";
    writeFile(tmp / "out/139c0001.clo", list);
    EXPECT_EQ(make().cycle().moved, 0);
    EXPECT_EQ(readFile(tmp / "out/139c0001.clo"), list);
    EXPECT_TRUE(log.contains("Сплиттеp: невозможно обpаботать `"_cp));
    EXPECT_EQ(fileSizeOf(file), static_cast<long long>(kLimit + 1));
}

TEST_F(SplitterFixture, ListsAndTheirRewrites) {
    const std::string big = bundle("00010002.MO1", kLimit + 1);
    const std::string small = bundle("00010002.WE1", 5);
    struct Case {
        const char* label;
        std::string list;
        std::string after; // "" the list is deleted
    } cases[] = {
        {"packet kept, empty lines dropped", "\n^" + big + "\n\n/x/a.pkt\n", "/x/a.pkt\n"},
        {"CRLF lines", "^" + big + "\r\n/x/a.pkt\r\n", "/x/a.pkt\n"},
        {"no line end at the end", "/x/a.pkt\n^" + big, "/x/a.pkt\n"},
        {"nothing moves: untouched", "\n^" + small + "\n\n$" + big + "\n",
         "\n^" + small + "\n\n$" + big + "\n"},
        {"blanks and high bytes kept", "^" + big + "\n /x/\xe0 b.pkt \n~" + big + "\n",
         " /x/\xe0 b.pkt \n~" + big + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(tmp / "boxes");
        writeSized(big, kLimit + 1);
        writeFile(tmp / "out/139c0001.hlo", c.list);
        make().cycle();
        EXPECT_EQ(readFile(tmp / "out/139c0001.hlo"), c.after);
        EXPECT_FALSE(exists(tmp / "out/139c0001.Spl"));
    }
}

TEST_F(SplitterFixture, WhichListsAndAddresses) {
    struct Case {
        const char* list;
        const char* box; // "" untouched
    } cases[] = {
        {"out/139c0001.pnt/00000003.hlo", "024ss001.03h"}, // a point, DefZone 2
        {"out.001/018c002d.ilo", "010cc01d.00i"},          // zone 1
        {"out/139C0001.CLO", "024ss001.00c"},              // another program's case
        {"out/139c0001.nlo", "024ss001.00n"},
        {"out/139c0001.dlo", ""}, // direct lists are left alone
        {"out/139c0001.rlo", ""}, // answer lists too
        {"out/139c0001.req", ""},
        {"out.bak/139c0001.clo", ""}, // no zone directory
        {"out/sysop123.clo", ""},     // no address name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::filesystem::remove_all(tmp / "out");
        std::filesystem::remove_all(tmp / "out.001");
        std::filesystem::remove_all(tmp / "out.bak");
        std::filesystem::remove_all(tmp / "boxes");
        const std::string file = bundle("00010002.MO1", kLimit + 1);
        writeFile(tmp / c.list, "^" + file + "\n");
        make().cycle();
        if (*c.box) {
            EXPECT_EQ(boxFiles(c.box), std::vector<std::string>{"00010002.Mo1"});
            EXPECT_FALSE(exists(tmp / c.list));
        } else {
            EXPECT_TRUE(exists(tmp / c.list));
            EXPECT_TRUE(exists(file));
        }
    }
}

TEST_F(SplitterFixture, BusyAddressWaitsForTheNextCycle) {
    const std::string file = bundle("00010002.MO1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + file + "\n");
    writeFile(tmp / "out/139c0001.bsy", "");
    Splitter s = make();
    EXPECT_EQ(s.cycle().moved, 0);
    EXPECT_TRUE(log.contains("Сплиттеp: адpес 2:5020/1 занят - отложим"_cp));
    EXPECT_TRUE(exists(tmp / "out/139c0001.bsy")) << "another program's flag stays";
    EXPECT_EQ(readFile(tmp / "out/139c0001.clo"), "^" + file + "\n");
    std::filesystem::remove(tmp / "out/139c0001.bsy");
    EXPECT_EQ(s.cycle().moved, 1);
}

TEST_F(SplitterFixture, AddressWithoutBoxName) {
    const std::string file = bundle("00010002.MO1", kLimit + 1);
    writeFile(tmp / "out/8000000a.clo", "^" + file + "\n"); // net 32768: none
    make().cycle();
    EXPECT_TRUE(log.contains("Сплиттеp: адpес `2:32768/10' не возможно обpаботать"_cp))
        << log.utf8Text();
    EXPECT_TRUE(exists(tmp / "out/8000000a.clo"));
}

// A stale rewrite of an earlier stop holds lines that are still in the list.
TEST_F(SplitterFixture, StaleRewriteIsNotAppendedTo) {
    const std::string file = bundle("00010002.MO1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + file + "\n/x/a.pkt\n");
    writeFile(tmp / "out/139c0001.Spl", "/x/a.pkt\n");
    make().cycle();
    EXPECT_EQ(readFile(tmp / "out/139c0001.clo"), "/x/a.pkt\n");
}

// A tosser appends to the list under the busy flag while the splitter rewrites it: no line is
// lost and every bundle reaches the box once.
TEST_F(SplitterFixture, TosserAppendingUnderTheBusyFlag) {
    constexpr int kRounds = 1000;
    SplitterOptions o = options();
    o.sizeKb = 1;
    Splitter s(ob, o, log);
    std::atomic<bool> done{false};
    std::thread tosser([&] {
        Outbound other{ob.options(), log};
        for (int i = 0; i < kRounds; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%08x.MO0", i);
            const std::string b = bundle(name, 1025);
            FIDOAddress a(2, 5020, 1);
            while (other.claimBusy(a) == BusyClaim::HeldElsewhere)
                std::this_thread::yield();
            appendFile(tmp / "out/139c0001.flo", "^" + b + "\n/x/" + std::to_string(i) + ".pkt\n");
            other.releaseBusy(a);
        }
        done = true;
    });
    while (!done)
        s.cycle();
    tosser.join();
    s.cycle();
    std::string expected;
    for (int i = 0; i < kRounds; ++i)
        expected += "/x/" + std::to_string(i) + ".pkt\n";
    EXPECT_EQ(readFile(tmp / "out/139c0001.flo"), expected);
    EXPECT_EQ(boxFiles("024ss001.00f").size(), static_cast<std::size_t>(kRounds));
    EXPECT_FALSE(exists(tmp / "out/139c0001.Spl"));
}

TEST_F(SplitterFixture, ThreadCyclesOnTheManagerClockAndStops) {
    ManualClock clock;
    struct Lamp : SplitterView {
        std::atomic<int> on{0}, off{0};
        void splitterLamp(bool busy) override { (busy ? on : off)++; }
    } lamp;
    SplitterOptions o = options();
    o.circle = 60;
    o.timer = &clock;
    o.view = &lamp;
    Splitter s(ob, o, log);
    EXPECT_FALSE(s.busy()) << "not started";
    const std::string first = bundle("00010002.MO1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + first + "\n");
    s.start();
    auto until = [](auto f) {
        for (int i = 0; i < 500 && !f(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return f();
    };
    EXPECT_TRUE(until([&] { return !exists(tmp / "out/139c0001.clo"); })) << "first cycle at once";
    const std::string second = bundle("00010002.TU1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + second + "\n");
    EXPECT_TRUE(until([&] { return clock.waiters() > 0 && !s.busy(); }));
    s.trigger(); // the Split action
    EXPECT_TRUE(until([&] { return !exists(tmp / "out/139c0001.clo"); }));
    const std::string third = bundle("00010002.WE1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + third + "\n");
    EXPECT_TRUE(until([&] { return !s.busy(); }));
    clock.advance(60 * 1000); // the manager's next trigger
    EXPECT_TRUE(until([&] { return !exists(tmp / "out/139c0001.clo"); }));
    s.stop();
    EXPECT_FALSE(s.busy());
    EXPECT_GE(lamp.on.load(), 3); // the manager's first trigger may meet the first cycle's end
    EXPECT_EQ(lamp.on.load(), lamp.off.load());
    EXPECT_TRUE(log.contains("Запущен эхо сплиттеp"_cp));
    EXPECT_TRUE(log.contains("Запущен менеджеp сплиттеpа"_cp));
}

TEST_F(SplitterFixture, GivesUpWithoutTBoxes) {
    Outbound noBoxes{OutboundOptions{tmp / "out/", 2, ""}, log};
    Splitter s(noBoxes, options(), log);
    s.start();
    for (int i = 0; i < 500 && !log.contains("TBoxes"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains("Сплиттеp: не задан TBoxes - стоп"_cp));
    EXPECT_FALSE(s.busy());
    s.trigger();
    s.stop(); // returns at once
}

TEST_F(SplitterFixture, PausedWhileAProgramRuns) {
    Splitter s = make();
    s.setPaused(true);
    const std::string file = bundle("00010002.MO1", kLimit + 1);
    writeFile(tmp / "out/139c0001.clo", "^" + file + "\n");
    s.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(exists(tmp / "out/139c0001.clo"));
    s.setPaused(false);
    for (int i = 0; i < 500 && exists(tmp / "out/139c0001.clo"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exists(tmp / "out/139c0001.clo"));
    s.stop();
}
