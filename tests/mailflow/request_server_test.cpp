#include "mailflow/request_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/mailflow/request_rig.h"

namespace kolok::mftest {
namespace {

namespace fs = std::filesystem;

const std::string kIndent = "\r\n" + std::string(32, ' ');

// The fixture tree: an alias, a Path directory and a Tree with subdirectories, with
// files.bbs in three spellings.
struct TreeRig : RequestRig {
    TreeRig() {
        writeSized(dir / "bbs/allfiles.zip", 50);
        writeFile(dir / "bbs/files.bbs", "ALLFILES.ZIP All files list\r\n");
        writeSized(dir / "pub/NODELIST.ZIP", 100);
        writeSized(dir / "pub/readme", 10);
        writeSized(dir / "pub/NODELIST.ZIPX", 3);
        writeFile(dir / "pub/files.bbs", "NODELIST.ZIPX  not this one\n"
                                         "NODELIST.ZIP  Weekly nodelist\n"
                                         "   second text\n"
                                         "readme\tRead me first\n");
        writeSized(dir / "tree/a.txt", 5);
        writeSized(dir / "tree/sub/deep/B.TXT", 7);
        writeFile(dir / "tree/sub/deep/Files.Bbs",
                  "b.txt " + std::string(60, 'x') + "\n second\n\nafter: not part\n");
        Alias alias;
        alias.name = "FILES";
        alias.path = dir / "bbs/allfiles.zip";
        options.aliases.push_back(alias);
        Alias path;
        path.path = dir / "pub/";
        options.paths.push_back(path);
        Alias tree;
        tree.path = dir / "tree/";
        tree.tree = 1;
        options.paths.push_back(tree);
    }
};

struct AnswerCase {
    const char* label;
    std::string request;
    std::string body;
    std::vector<std::string> list; // relative to the rig's directory
};

TEST(RequestServer, AnswersFromAliasesPathsAndTrees) {
    const std::string notFound = "-== File not found ==-\r\n";
    const AnswerCase cases[] = {
        {"an alias",
         "FILES\r\n",
         "FILES as:\r\n" + fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
        {"an alias in another case, options after the name",
         "files !secret +1234567\n",
         "files as:\r\n" + fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
        {"only the last component is searched for, in any case",
         "C:\\DATA\\nodelist.zip\n",
         "C:\\DATA\\nodelist.zip as:\r\n" + fileRow("NODELIST.ZIP", 100) + "Weekly nodelist" +
             kIndent + "second text\r\n",
         {"pub/NODELIST.ZIP"}},
        {"a path given with an alias name is no alias",
         "X:\\FILES\n",
         "X:\\FILES" + std::string(24, ' ') + notFound,
         {}},
        {"a wildcard matches a name without a dot",
         "READ?E.*\n",
         "READ?E.* as:\r\n" + fileRow("readme", 10) + "Read me first\r\n",
         {"pub/readme"}},
        {"a wildcard reaches into the tree's subdirectories; a long description wraps",
         "*.txt\n",
         "*.txt as:\r\n" + fileRow("a.txt", 5) + "-== No descripton available ==-\r\n" +
             fileRow("B.TXT", 7) + std::string(46, 'x') + kIndent + std::string(14, 'x') + kIndent +
             "second\r\n",
         {"tree/a.txt", "tree/sub/deep/B.TXT"}},
        {"a missing file", "nosuch.zip\n", "nosuch.zip" + std::string(22, ' ') + notFound, {}},
        {"several lines, blank lines skipped",
         "nosuch.zip\n\n   \nFILES\n",
         "nosuch.zip" + std::string(22, ' ') + notFound + "\r\nFILES as:\r\n" +
             fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.label);
        TreeRig rig;
        rig.serve(c.request);
        EXPECT_EQ(rig.body(), c.body);
        EXPECT_TRUE(rig.hasLimitsTable());
        std::string list;
        for (const std::string& f : c.list)
            list += rig.dir / f + "\n";
        EXPECT_EQ(readFile(rig.rlo()), list);
        EXPECT_FALSE(exists(rig.requestPath()));
        EXPECT_TRUE(rig.log.contains("Поиск `"_cp));
    }
}

TEST(RequestServer, DescriptionsFromFilesBbs) {
    const struct {
        const char* text;
        const char* name;
        std::optional<std::string> description;
    } cases[] = {
        {"FILE.ZIP  first\n   second\nOTHER x\n", "file.zip", "first\nsecond"},
        {"FILE.ZIPX wrong\n", "FILE.ZIP", std::nullopt},
        {"FILE.ZIP\n", "FILE.ZIP", ""},
        {"A b\r\n\tc\r\n", "a", "b\nc"},
        {"", "X", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeFromList(c.text, c.name), c.description) << c.text;
}

TEST(RequestServer, WildcardsHaveTheirDosMeaning) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README", true},    {"*.*", "a.b", true},       {"*.ZIP", "x.zip", true},
        {"?.txt", "ab.txt", false}, {"??.txt", "ab.txt", true}, {"NODE*", "nodelist.z01", true},
        {"*.", "README", true},     {"*.", "a.b", false},       {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},   {"*", "*.*", true},         {"a*", "a*b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

} // namespace
} // namespace kolok::mftest

namespace kolok::mftest {
namespace {

struct RefusalCase {
    const char* label;
    int mode;
    bool protectedSession, listed;
    std::uint32_t flags, minBaud;
    const char* log;
    std::string body;
};

TEST(RequestServer, RefusalsReplyAndDeleteTheRequest) {
    const RefusalCase cases[] = {
        {"Protected without a password", 2, false, true, 0, 0,
         "Файловые запpосы только для парольных линков",
         "File request on my system is allowed ONLY for protected links.\r\nSorry.\r\n\r\n"},
        {"Listed and not in the nodelist", 1, true, false, 0, 0,
         "Файловые запpосы только для известных систем",
         "File request on my system is allowed ONLY for listed systems.\r\nSorry.\r\n\r\n"},
        {"no FREQ", 0, true, true, 0x40, 0, "Файловые запpосы не поддеpживаются",
         "My system doesn`t support file request.\r\nSorry.\r\n\r\n"},
        {"outside Time", 4, true, true, 0x8000, 0, "Сейчас не вpемя для файловых запpосов",
         "My system doesn`t support file request at this time.\r\nSorry.\r\n\r\n"},
        {"MinBaud", 4, true, true, 0, 14400, "Скоpость соединения мала для файловых запpсов",
         "Sorry, Your modem too slow for file request from my system.\r\nYou was connected as "
         "CONNECT 9600/ARQ\\5D\\5C\\09\\8E\r\n\r\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        TreeRig rig;
        rig.options.FREQ = c.mode;
        rig.options.MinBaud = c.minBaud;
        rig.remote.protectedSession = c.protectedSession;
        rig.remote.listed = c.listed;
        rig.remote.connectText += "]\\\t\x8E";
        rig.serve("FILES\n", c.flags);
        EXPECT_TRUE(rig.log.hasLine(cp866FromUtf8(c.log)));
        EXPECT_EQ(rig.body(), c.body);
        EXPECT_FALSE(rig.hasLimitsTable());
        EXPECT_FALSE(exists(rig.rlo()));
        EXPECT_FALSE(exists(rig.requestPath()));
    }
}

TEST(RequestServer, NoRequestAmongTheReceivedFilesDoesNothing) {
    TreeRig rig;
    rig.make();
    std::FILE* inp = std::tmpfile();
    std::fprintf(inp, "%s\n%s\n", (rig.dir / "in/0000abcd.pkt").c_str(), "x.req");
    rig.server->processRequest(std::nullopt, 0, inp);
    std::fclose(inp);
    EXPECT_FALSE(exists(rig.rut()));
    EXPECT_FALSE(exists(rig.rlo()));
}

TEST(RequestServer, AnAnswerListThatCannotBeMadeGivesTheIoErrorReply) {
    TreeRig rig;
    writeFile(rig.dir / "out", "a file where the outbound should be");
    rig.serve("FILES\n");
    EXPECT_TRUE(rig.log.contains("Hевозможно создать `"_cp));
    EXPECT_FALSE(exists(rig.requestPath()));
}

// --- limits

TEST(RequestServer, AFileOverDaySizeIsRefused) {
    TreeRig rig;
    rig.options.DaySize = 1;
    writeSized(rig.dir / "pub/big.zip", 1025);
    writeSized(rig.dir / "pub/small.zip", 1024);
    rig.serve("big.zip\nsmall.zip\n");
    EXPECT_EQ(rig.body(), "big.zip as:\r\n" + fileRow("big.zip", 1025) +
                              "-== Day SIZE limit exceeded ==-\r\n\r\nsmall.zip as:\r\n" +
                              fileRow("small.zip", 1024) + "-== No descripton available ==-\r\n");
    EXPECT_EQ(readFile(rig.rlo()), rig.dir / "pub/small.zip\n");
}

TEST(RequestServer, LimitsAreCheckedInTheirOrder) {
    const struct {
        const char* label;
        std::uint32_t RequestOptions::*limit;
        std::uint32_t value;
        const char* text;
    } cases[] = {
        // 9600 bit/s: 960 bytes a second, 57600 in a minute.
        {"session time", &RequestOptions::SessionTime, 1, "-== Session TIME limit exceeded ==-"},
        {"session size", &RequestOptions::SessionSize, 50, "-== Session SIZE limit exceeded ==-"},
        {"day time", &RequestOptions::DayTime, 1, "-== Day TIME limit exceeded ==-"},
        {"week time", &RequestOptions::WeekTime, 1, "-== Week TIME limit exceeded ==-"},
        {"week size", &RequestOptions::WeekSize, 50, "-== Week SIZE limit exceeded ==-"},
        {"month time", &RequestOptions::MonthTime, 1, "-== Month TIME limit exceeded ==-"},
        {"month size", &RequestOptions::MonthSize, 50, "-== Month SIZE limit exceeded ==-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TreeRig rig;
        rig.options.*c.limit = c.value;
        rig.options.MonthSize = rig.options.MonthSize ? rig.options.MonthSize : 60; // later
        writeSized(rig.dir / "pub/big.zip", 57601 + 51 * 1024);
        rig.serve("big.zip\n");
        EXPECT_NE(rig.body().find(c.text), std::string::npos) << rig.body();
        EXPECT_EQ(readFile(rig.rlo()), "");
    }
}

TEST(RequestServer, ASecondSessionTheSameDaySeesTheFirstOnesBytes) {
    TreeRig rig;
    rig.options.DaySize = 1;
    writeSized(rig.dir / "pub/part.zip", 600);
    rig.serve("part.zip\n");
    EXPECT_EQ(readFile(rig.rlo()), rig.dir / "pub/part.zip\n");
    EXPECT_FALSE(rig.server->accountSent(std::nullopt, rig.dir / "pub/part.zip", 600, 2));
    rig.server->saveLimits();

    rig.now += 3600;
    rig.make();
    rig.serve("part.zip\n");
    EXPECT_NE(rig.body().find("-== Day SIZE limit exceeded ==-"), std::string::npos);
    EXPECT_EQ(readFile(rig.rlo()), "");
    // The table shows the day's use (600 bytes: 1k rounded).
    EXPECT_NE(rig.messageText().find("\r\nDay     "), std::string::npos);
}

LimitRecord recordAt(const std::string& base, std::size_t index) {
    const std::string data = readFile(base);
    EXPECT_GE(data.size(), (index + 1) * LimitRecord::kSize);
    return LimitRecord::decode(reinterpret_cast<const unsigned char*>(data.data()) +
                               index * LimitRecord::kSize);
}

void writeRecord(const std::string& base, const LimitRecord& r) {
    const auto bytes = r.encode();
    appendFile(base, std::string(bytes.begin(), bytes.end()));
}

TEST(RequestServer, ANewMonthClearsTheMonthCountersOnly) {
    TempDir dir;
    RecordingLog log;
    const std::time_t now = requestNow();
    LimitRecord r;
    r.zone = 2, r.net = 5020, r.node = 77;
    r.day = limitDay(now);
    r.week = limitWeek(now);
    r.month = static_cast<std::uint16_t>(limitMonth(now) % 12 + 1);
    r.daySeconds = 1, r.dayBytes = 2, r.weekSeconds = 3, r.weekBytes = 4;
    r.monthSeconds = 5, r.monthBytes = 6;
    writeRecord(dir / "base", r);
    FreqLimits limits(log, dir / "base", [&] { return now; });
    limits.load(FIDOAddress(2, 5020, 77));
    const LimitRecord& l = limits.record();
    EXPECT_EQ(limits.position(), 0);
    EXPECT_EQ(l.daySeconds, 1u);
    EXPECT_EQ(l.dayBytes, 2u);
    EXPECT_EQ(l.weekSeconds, 3u);
    EXPECT_EQ(l.weekBytes, 4u);
    EXPECT_EQ(l.monthSeconds, 0u);
    EXPECT_EQ(l.monthBytes, 0u);
    EXPECT_EQ(l.month, limitMonth(now));
}

TEST(RequestServer, ANewAddressIsAppendedAnExistingOneRewrittenInPlace) {
    TempDir dir;
    RecordingLog log;
    const std::time_t now = requestNow();
    LimitRecord a;
    a.zone = 2, a.net = 5020, a.node = 1;
    a.day = limitDay(now), a.week = limitWeek(now), a.month = limitMonth(now);
    a.dayBytes = 100;
    writeRecord(dir / "base", a);

    FreqLimits limits(log, dir / "base", [&] { return now; });
    limits.load(FIDOAddress(2, 5020, 2));
    EXPECT_EQ(limits.position(), -1);
    limits.add(3, 300);
    limits.save();
    EXPECT_EQ(fileSizeOf(dir / "base"), 80);
    EXPECT_EQ(recordAt(dir / "base", 1).node, 2);
    EXPECT_EQ(recordAt(dir / "base", 1).dayBytes, 300u);

    limits.load(FIDOAddress(2, 5020, 1));
    EXPECT_EQ(limits.position(), 0);
    limits.add(1, 50);
    limits.save();
    EXPECT_EQ(fileSizeOf(dir / "base"), 80);
    EXPECT_EQ(recordAt(dir / "base", 0).dayBytes, 150u);
    EXPECT_EQ(recordAt(dir / "base", 0).monthSeconds, 1u);
    EXPECT_EQ(recordAt(dir / "base", 1).dayBytes, 300u);

    // Nothing accounted: nothing written.
    limits.load(FIDOAddress(2, 5020, 3));
    limits.save();
    EXPECT_EQ(fileSizeOf(dir / "base"), 80);
}

TEST(RequestServer, TwoLinesServingOneRequesterAddTheirCounts) {
    TempDir dir;
    RecordingLog log;
    const std::time_t now = requestNow();
    FreqLimits one(log, dir / "base", [&] { return now; });
    FreqLimits two(log, dir / "base", [&] { return now; });
    one.load(FIDOAddress(2, 5020, 1));
    two.load(FIDOAddress(2, 5020, 1));
    one.add(10, 1000);
    two.add(20, 2000);
    one.save();
    two.save();
    EXPECT_EQ(fileSizeOf(dir / "base"), 40);
    EXPECT_EQ(recordAt(dir / "base", 0).dayBytes, 3000u);
    EXPECT_EQ(recordAt(dir / "base", 0).weekSeconds, 30u);
}

TEST(RequestServer, CountersSaturateInsteadOfWrapping) {
    EXPECT_EQ(saturatingAdd(0xFFFFFF00u, 0x200), 0xFFFFFFFFu);
    EXPECT_EQ(saturatingAdd(1, 1ull << 40), 0xFFFFFFFFu);
    EXPECT_EQ(saturatingAdd(1, 2), 3u);

    TreeRig rig;
    LimitRecord r;
    r.zone = 2, r.net = 5020, r.node = 77;
    r.day = limitDay(rig.now), r.week = limitWeek(rig.now), r.month = limitMonth(rig.now);
    r.monthBytes = 0xFFFFFF00u;
    writeRecord(rig.options.BaseFile, r);
    rig.options.MonthSize = 4194303; // 4 GB less 1 KB
    rig.serve("FILES\n");
    EXPECT_NE(rig.body().find("-== Month SIZE limit exceeded ==-"), std::string::npos);
    rig.server->accountSent(std::nullopt, "x", 0x10000, 1);
    rig.server->saveLimits();
    EXPECT_EQ(recordAt(rig.options.BaseFile, 0).monthBytes, 0xFFFFFFFFu);
    // Still full: a wrap would have let it pass.
    rig.make();
    rig.serve("FILES\n");
    EXPECT_NE(rig.body().find("-== Month SIZE limit exceeded ==-"), std::string::npos);
}

TEST(RequestServer, AnUnreadableBaseServesWithoutLimits) {
    TreeRig rig;
    rig.options.BaseFile = rig.dir / "no/such/dir/Kolok!.Frq";
    rig.options.DaySize = 1000;
    rig.serve("FILES\n");
    EXPECT_TRUE(rig.log.contains("Лимиты на файловые запpосы pаботать не будут"_cp));
    EXPECT_EQ(readFile(rig.rlo()), rig.dir / "bbs/allfiles.zip\n");
    rig.server->accountSent(std::nullopt, "x", 50, 1);
    rig.server->saveLimits();
    EXPECT_FALSE(exists(rig.options.BaseFile));
}

TEST(RequestServer, AConnectSpeedBelowTenEstimatesNoTime) {
    TreeRig rig;
    rig.remote.connectSpeed = 5;
    rig.options.SessionTime = 1;
    rig.serve("FILES\n");
    EXPECT_EQ(readFile(rig.rlo()), rig.dir / "bbs/allfiles.zip\n");
}

TEST(RequestServer, ATimeLimitPassedWhileSendingStopsWithAReply) {
    TreeRig rig;
    rig.options.DayTime = 1;
    rig.serve("FILES\n");
    EXPECT_FALSE(rig.server->accountSent(std::string("pw"), "/x/a.zip", 100, 30));
    EXPECT_TRUE(rig.server->accountSent(std::string("pw"), "/x/b.zip", 100, 31));
    EXPECT_TRUE(rig.log.hasLine("Пpевышение лимита вpемени на день, стоп"_cp));
    EXPECT_EQ(rig.body(), "Day TIME limit exceeded, last sent file `b.zip' The rest file(s) was "
                          "ignored.\r\nSorry, Line too bad.\r\n\r\n");
    EXPECT_TRUE(rig.hasLimitsTable());
    EXPECT_EQ(readFile(rig.rut()).substr(26, 2), "pw");
}

} // namespace
} // namespace kolok::mftest

namespace kolok::mftest {
namespace {

TEST(RequestServer, TheAsynchronousProcessorIsWaitedForBeforeTheAnswerIsRead) {
    TreeRig rig;
    rig.make();
    writeFile(rig.requestPath(), "FILES\n*.txt\n");
    std::FILE* inp = std::tmpfile();
    std::fprintf(inp, "%s\n", rig.requestPath().c_str());
    rig.server->resetLimits();
    ASSERT_EQ(rig.server->startAsyncProcessor(std::nullopt, 0, inp), 0);
    rig.server->waitProcessor();
    rig.server->waitProcessor(); // a second wait returns at once
    std::fclose(inp);
    EXPECT_EQ(readFile(rig.rlo()), rig.dir / "bbs/allfiles.zip\n" + rig.dir / "tree/a.txt\n" +
                                       rig.dir / "tree/sub/deep/B.TXT\n");
    EXPECT_TRUE(rig.log.contains("Запущен пpоцессоp запpосов"_cp));
    EXPECT_FALSE(exists(rig.requestPath()));
}

} // namespace
} // namespace kolok::mftest

namespace kolok::mftest {
namespace {

struct HostileCase {
    const char* label;
    std::string request;
    std::vector<std::string> list; // relative to the rig's directory
};

TEST(RequestServer, NothingOutsideTheConfiguredPlacesIsEverListed) {
    const HostileCase cases[] = {
        {"parent directories", "../../etc/passwd\n../outside.txt\n", {}},
        {"an absolute path", "/etc/passwd\n" + std::string("/") + "outside.txt\n", {}},
        {"a DOS path with parents", "C:\\..\\..\\outside.txt\nC:..\n..\n.\n", {}},
        {"a link to the root in a Tree", "passwd\nhostname\n", {}},
        {"a link to a file outside", "leak.txt\nleak2.txt\n", {}},
        {"a link to a file inside is served", "inner.txt\n", {"tree/inner.txt"}},
        {"wildcards do not leave either", "*\n", {}},
        {"a name with a line end adds no line of its own", "evil*\n", {}},
        {"ten thousand lines",
         [] {
             std::string r;
             for (int i = 0; i < 10000; ++i)
                 r += "../nosuch" + std::to_string(i) + ".zip\n";
             return r + "FILES\n";
         }(),
         {"bbs/allfiles.zip"}},
        {"a line of 100 KB", std::string(100 * 1024, 'A') + "\nFILES\n", {"bbs/allfiles.zip"}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        TreeRig rig;
        writeFile(rig.dir / "outside.txt", "secret\n");
        fs::create_directory_symlink("/", rig.dir / "tree/sub/root");
        fs::create_symlink(rig.dir / "outside.txt", rig.dir / "tree/leak.txt");
        fs::create_symlink("../outside.txt", rig.dir / "pub/leak2.txt");
        fs::create_symlink("a.txt", rig.dir / "tree/inner.txt");
        writeFile(rig.dir / "pub/evil\nKolok!.Pwd", "x"); // the second line: our password file
        rig.serve(c.request);
        std::vector<std::string> listed;
        std::string list = readFile(rig.rlo());
        std::string expected;
        for (const std::string& f : c.list)
            expected += rig.dir / f + "\n";
        if (std::string(c.label) == "wildcards do not leave either") {
            // Everything below pub/ and tree/, no link that leads out.
            for (std::size_t at = 0, e; at < list.size(); at = e + 1) {
                e = list.find('\n', at);
                const std::string p = list.substr(at, e - at);
                EXPECT_TRUE(p.rfind(rig.dir / "pub/", 0) == 0 || p.rfind(rig.dir / "tree/", 0) == 0)
                    << p;
                EXPECT_EQ(p.find("leak"), std::string::npos) << p;
                EXPECT_EQ(p.find("/root/"), std::string::npos) << p;
            }
            EXPECT_NE(list.find("inner.txt"), std::string::npos);
        } else {
            EXPECT_EQ(list, expected);
        }
        EXPECT_FALSE(exists(rig.requestPath()));
        EXPECT_TRUE(exists(rig.rut()));
    }
}

} // namespace
} // namespace kolok::mftest
