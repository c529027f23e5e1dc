#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <unistd.h>

#include "nodelist/indexer.h"
#include "nodelist/lookup.h"
#include "platform/file_lock.h"
#include "tests/indexer/index_image.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

ProgramResult indexer(const TempDir& dir, std::vector<std::string> args) {
    return runProgram(programIn(dir, "klk!ndl", std::move(args), std::chrono::seconds(20)));
}

std::vector<std::string> indexFiles(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("KolokNdl.", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    std::vector<std::string> args;
    std::vector<std::string> addresses; // entries in index order
    const char* output = "";            // a text the output must contain
};

const Case kCases[] = {
    {"zone and host lines are entries",
     {{"n.1", "Zone,2,Z,C,O,7,9600\r\n,1,a,C,O,7,9600\r\nHost,5020,H,C,O,7,9600\r\n,1,b\r\n"}},
     {"n.1"},
     {"2:2/0", "2:2/1", "2:5020/0", "2:5020/1"}},
    {"region lines are entries and counted",
     {{"n.1", "Zone,2,Z\nRegion,50,R\n,5,a\nHost,5020,H\n,1,b\n"}},
     {"n.1"},
     {"2:2/0", "2:50/0", "2:50/5", "2:5020/0", "2:5020/1"},
     "Found 1 zones, 1 regions, 3 nets, 5 nodes, 0 points."},
    {"point list after Boss; Host after the points has point 0",
     {{"p.1",
       ";A "
       "points\r\nBoss,2:5020/1\r\nPoint,1,P,C,O,7,9600\r\nPoint,2,Q\r\nHost,5030,H\r\n,5,x\r\n"}},
     {"p.1"},
     {"2:5020/1.1", "2:5020/1.2", "2:5030/0", "2:5030/5"},
     "Found 1 zones, 0 regions, 2 nets, 2 nodes, 2 points."},
    {"point list in the Boss format: the lines after a Boss line are its points",
     {{"p.1", "Boss,2:5020/1\r\n,1,P,C,O,7,9600\r\nPvt,2,Q\r\nBoss,2:5030/7\r\n,3,R\r\n"}},
     {"p.1"},
     {"2:5020/1.1", "2:5020/1.2", "2:5030/7.3"},
     "Found 1 zones, 0 regions, 2 nets, 0 nodes, 3 points."},
    {"Boss and Point lines mixed; a Host line ends the point list",
     {{"p.1", "Boss,2:5020/1\n,1,p\nPoint,2,q\nHost,5030,H\n,5,x\n"}},
     {"p.1"},
     {"2:5020/1.1", "2:5020/1.2", "2:5030/0", "2:5030/5"},
     "Found 1 zones, 0 regions, 2 nets, 2 nodes, 2 points."},
    {"-x leaves out a zone with its points",
     {{"n.1", "Zone,1,Z\n,1,a\nZone,2,Z\n,1,b\nZone,3,Z\n,1,c\n"},
      {"p.1", "Boss,2:5020/1\nPoint,1,P\nBoss,1:1/1\n,7,P\n"}},
     {"-x2", "n.1", "p.1"},
     {"1:1/0", "1:1/1", "1:1/1.7", "3:3/0", "3:3/1"}},
    {"a later -x replaces an earlier one; -X works too",
     {{"n.1", "Zone,1,Z\nZone,2,Z\nZone,3,Z\n"}},
     {"-x1", "-X3,x,01", "n.1"},
     {"2:2/0"}},
    {"sorted across nodelists; the first of equal addresses stays first",
     {{"a.1", "Zone,2,Z\nHost,5030,H\n,1,a\n"}, {"b.1", "Zone,1,Z\nZone,2,Z\nHost,5020,H\n,1,b\n"}},
     {"a.1", "b.1"},
     {"1:1/0", "2:2/0", "2:2/0", "2:5020/0", "2:5020/1", "2:5030/0", "2:5030/1"}},
    {"illegal lines are reported and ignored; keywords in any case; Ctrl-Z ends the text",
     {{"n.1", "ZONE,2,Z\r\nNode,1,x\r\nhOsT,5020,H\r\nHost 5021\r\n,1,b\r\n\x1a,2,c\r\n"}},
     {"n.1"},
     {"2:2/0", "2:5020/0", "2:5020/1"},
     "* Illegal entry:                                                  \nNode,1,x\n"},
    {"the array fills within a stretch of node lines: reading stops at that line",
     {{"n.1", "Zone,2,Z\n,1,a\n,2,b\n\n,3,c\n,4,d\n"}},
     {"-m3", "n.1"},
     {"2:2/0", "2:2/1", "2:2/2"},
     "Total 5 lines compiled"},
    {"node numbers above 32767 sort first (signed order); equal ones keep theirs",
     {{"n.1", "Zone,2,Z\nHost,5020,H\n,1,a\n,40000,b\n,2,c\n,2,d\n,3,e\n"}},
     {"n.1"},
     {"2:2/0", "2:5020/-25536", "2:5020/0", "2:5020/1", "2:5020/2", "2:5020/2", "2:5020/3"}},
    {"a full array stops every nodelist at its first entry",
     {{"a.1", "Zone,2,Z\n,1,a\n,2,b\n"}, {"b.1", "Zone,3,Z\n"}},
     {"-m2", "a.1", "b.1"},
     {"2:2/0", "2:2/1"},
     "Reading b.1\n* To many entry in nodelist(s), ignore rest.                    \n"},
};

} // namespace

TEST(Indexer, EntriesOutOfOrderGoIntoTheirNet) {
    // A later nodelist adds entries between those of a net read before, and after its last
    // one: each goes to its place, behind an equal address of the first nodelist.
    std::string a = "Zone,2,Z\nHost,5020,H\n", b = "Zone,2,Z\nHost,5020,H\n,2,x\n,5,x\n,42,x\n";
    std::vector<std::string> expected = {"2:2/0 0", "2:2/0 1", "2:5020/0 0", "2:5020/0 1"};
    for (int node = 1; node <= 41; node += 2) {
        a += "," + std::to_string(node) + ",x\n";
        expected.push_back("2:5020/" + std::to_string(node) + " 0");
        if (node == 1) expected.push_back("2:5020/2 1");
        if (node == 5) expected.push_back("2:5020/5 1");
    }
    expected.push_back("2:5020/42 1");
    TempDir dir;
    dir.write("a.1", a);
    dir.write("b.1", b);
    ProgramResult r = indexer(dir, {"-q", "a.1", "b.1"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    IndexImage image = IndexImage::read(dir.read("KolokNdl.001"));
    ASSERT_TRUE(image.ok);
    std::vector<std::string> got;
    for (const IndexImage::Entry& e : image.entries)
        got.push_back(e.text() + " " + std::to_string(e.list));
    EXPECT_EQ(got, expected);
}

TEST(Indexer, LinesToEntries) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, text] : c.files)
            dir.write(name, text);
        ProgramResult r = indexer(dir, c.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        IndexImage image = IndexImage::read(dir.read("KolokNdl.001"));
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.addresses(), c.addresses);
    }
}

TEST(Indexer, FileLayoutByteForByte) {
    TempDir dir;
    dir.write("n.1", "Zone,1,a\r\n,3,b\r\nZone,2,c\r\nHost,5,d\r\n,7,e\r\n");
    ProgramResult r = indexer(dir, {"-q", "n.1"});
    ASSERT_EQ(r.exitCode, 0);
    const unsigned char expected[] = {
        0x02, 0x00, 0x01, 0x00, 0x25, 0x00, 0x00, 0x00, 0x02, 0x00, 0x49, 0x00, 0x00, 0x00, // zones
        0x01, 0x03, 'n',  '.',  '1',                                                        // names
        0x02, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    3,    0,
        10,   0,    0,    0,                                     // 1:1 block: /0 at 0, /3 at 10
        0x01, 0x00, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00,          // zone 1 net table
        0x01, 0x00, 0,    0,    0,    0,    16,   0,    0,    0, // 2:2 block
        0x02, 0x00, 0,    0,    0,    0,    26,   0,    0,    0,    0,    0,    7,    0,
        36,   0,    0,    0, // 2:5 block
        0x02, 0x00, 0x02, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x05, 0x00, 0x37, 0x00, 0x00, 0x00};
    EXPECT_EQ(dir.read("KolokNdl.001"),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(r.out, "\nKolok! Linux NodeList indexer. V1.1\n\nMemory for 65535 entry allocated\n"
                     "Reading n.1\n\r" +
                         std::string(79, ' ') + "\rSorting...\r" + std::string(79, ' ') +
                         "\rBuild indexes...Writting indexes to KolokNdl.001 \r" +
                         std::string(79, ' ') +
                         "\rTotal 5 lines compiled from 00:00, 87 bytes written.\n"
                         "Found 2 zones, 0 regions, 3 nets, 5 nodes, 0 points.\n");
    // The second nodelist's locations carry its number in the top byte.
    dir.write("m.1", "Zone,3,x\r\n,1,y\r\n");
    ASSERT_EQ(indexer(dir, {"-Q", "n.1", "m.1"}).exitCode, 0);
    IndexImage image = IndexImage::read(dir.read("KolokNdl.001"));
    ASSERT_EQ(image.entries.size(), 7u);
    EXPECT_EQ(image.names, (std::vector<std::string>{"n.1", "m.1"}));
    EXPECT_EQ(image.entries[6].list, 1u);
    EXPECT_EQ(image.entries[6].offset, 10u);
}

// An index built without one of its nodelists would replace a good one: a nodelist that
// cannot be read is an error and the existing index stays as it was.
TEST(Indexer, UnreadableNodelistLeavesTheIndex) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"missing.1", "b.1"}, "missing.1: No such file or directory\n"},
        {{"b.1", "missing.1"}, "missing.1: No such file or directory\n"},
        {{"b.1", "dir.1"}, "dir.1: Is a directory\n"},
        {{"-q", "NODELIST"}, "NODELIST: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        dir.write("b.1", "Zone,3,Z\n");
        dir.write("KolokNdl.001", "the good index");
        std::filesystem::create_directory(dir / "dir.1");
        ProgramResult r = indexer(dir, c.args);
        EXPECT_EQ(r.exitCode, ndx::kIndexerUnreadable) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find("* Nodelist cannot be read, index not written\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(indexFiles(dir), std::vector<std::string>{"KolokNdl.001"});
        EXPECT_EQ(dir.read("KolokNdl.001"), "the good index");
    }
}

TEST(Indexer, ProgressAndQuiet) {
    TempDir dir;
    dir.write("n.1", "Zone,2,Z\nHost,5020,H\n,1,b\n");
    ProgramResult loud = indexer(dir, {"n.1"});
    EXPECT_NE(loud.out.find(" 34% done. Zone   2, region    0, net  5020\r"), std::string::npos)
        << loud.out;
    EXPECT_NE(loud.out.find("Writting indexes to KolokNdl.001   0%\b\b\b\b 33%\b\b\b\b"),
              std::string::npos);
    for (const char* q : {"-q", "-Q"}) {
        ProgramResult quiet = indexer(dir, {q, "-M5", "n.1"});
        EXPECT_EQ(quiet.out.find("done."), std::string::npos) << q;
        EXPECT_EQ(quiet.out.find("%\b"), std::string::npos) << q;
        EXPECT_NE(quiet.out.find("Memory for 5 entry allocated\n"), std::string::npos);
    }
}

TEST(Indexer, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"-q"}, {"-k", "n.1"}, {"-m12x", "n.1"}, {"-mx", "n.1"}, {"-", "n.1"}};
    TempDir dir;
    for (const auto& args : bad) {
        ProgramResult r = indexer(dir, args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Usage: klk!ndl [-xzone1,zone2,... -mNodes -q] <ndl-1> [<ndl-2> ...]\n");
    }
    EXPECT_TRUE(indexFiles(dir).empty());
}

TEST(Indexer, NewestNodelistOfAName) {
    struct Resolve {
        std::vector<std::string> files;
        std::string given, read;
    } cases[] = {
        {{"NODELIST.123", "NODELIST.130", "NODELIST.ZIP", "NODELIST.129"},
         "NODELIST",
         "NODELIST.130"},
        {{"NODELIST.123", "NODELIST.130"}, "nodelist", "NODELIST.130"},
        {{"nodelist.003", "nodelist.010"}, "nodelist", "nodelist.010"},
        {{"nodelist.003"}, "nodelist", "nodelist.003"}, // the day number keeps its zeros
        {{"NODELIST.ZIP"}, "NODELIST", "NODELIST.0"},
        {{"NODELIST.123"}, "NODELIST.123", "NODELIST.123"},
        {{"other"}, "NODELIST", "NODELIST"},
        {{"sub/PNT.5", "sub/PNT.17"}, "sub/PNT", "sub/PNT.17"},
    };
    for (const Resolve& c : cases) {
        SCOPED_TRACE(c.given);
        TempDir dir;
        for (const std::string& f : c.files)
            dir.write(f, "Zone,2,Z\n");
        ProgramResult r = indexer(dir, {"-q", c.given});
        const bool exists = std::filesystem::exists(dir / c.read);
        EXPECT_EQ(r.exitCode, exists ? ndx::kIndexerOk : ndx::kIndexerUnreadable);
        if (!exists) { // nothing of that name to read: an error, no index
            EXPECT_EQ(r.err, c.read + ": No such file or directory\n");
            EXPECT_TRUE(indexFiles(dir).empty());
            continue;
        }
        EXPECT_NE(r.out.find("Reading " + c.read + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(IndexImage::read(dir.read("KolokNdl.001")).names,
                  std::vector<std::string>{c.read});
    }
}

TEST(Indexer, GenerationsInUseAreKept) {
    struct Gen {
        std::vector<std::string> existing, held;
        std::vector<std::string> after;
    } cases[] = {
        {{"003"}, {"003"}, {"003", "004"}},
        {{"003"}, {}, {"001"}},
        {{"001", "003", "002"}, {"001", "003"}, {"001", "003", "004"}},
        {{"00z"}, {"00z"}, {"00z", "010"}},
        {{"a-b", "009.tmp"}, {"a-b"}, {"001", "a-b"}}, // held but not a generation
    };
    for (const Gen& c : cases) {
        TempDir dir;
        dir.write("n.1", "Zone,2,Z\n");
        std::vector<int> fds;
        for (const std::string& g : c.existing)
            dir.write("KolokNdl." + g, "old");
        for (const std::string& g : c.held) {
            // This process stands for a mailer that uses the generation.
            const int fd = ::open((dir / ("KolokNdl." + g)).c_str(), O_RDONLY);
            ASSERT_TRUE(tryLockFile(fd, FileLockMode::Shared));
            fds.push_back(fd);
        }
        ProgramResult r = indexer(dir, {"-q", "n.1"});
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::string> after;
        for (const std::string& f : indexFiles(dir))
            after.push_back(f.substr(9));
        EXPECT_EQ(after, c.after);
        for (int fd : fds)
            ::close(fd);
    }
}

TEST(Indexer, FailedWriteLeavesNoIndex) {
    // A file size limit makes a write of the index fail: at once (0), or after the first blocks
    // of a larger index have gone out (the limit is in KiB).
    std::string large = "Zone,2,Z\n";
    for (int net = 1; net <= 300; ++net) {
        large += "Host," + std::to_string(net) + ",H\n";
        for (int node = 1; node <= 100; ++node)
            large += "," + std::to_string(node) + ",n\n";
    }
    const struct {
        const char* limit;
        std::string nodelist;
    } cases[] = {{"0", "Zone,2,Z\n,1,a\n"}, {"150", large}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        TempDir dir;
        dir.write("n.1", c.nodelist);
        ProgramRun run;
        run.path = "/bin/sh";
        run.args = {"-c",
                    std::string("trap '' XFSZ; ulimit -f ") + c.limit + "; exec \"$0\" -m50000 n.1",
                    binPath("klk!ndl")};
        run.workDir = dir.str();
        ProgramResult r = runProgram(run);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.out.find("\r* Write to index file error\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(", 0 bytes written."), std::string::npos);
        EXPECT_EQ(r.err, "KolokNdl.001: File too large\n");
        EXPECT_TRUE(indexFiles(dir).empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "KolokNdl.001.tmp"));
    }
}

TEST(Indexer, NetBeyondWhatABlockCounts) {
    // A node block counts its records in 16 bits: a net of 65536 entries keeps the first 65535
    // (the count must not wrap to 0) and says so. In signed order nodes 32768..65535 come
    // first, so node 32767 is the one left out.
    TempDir dir;
    std::string list = "Zone,2,Z\nHost,5020,H\n";
    for (int n = 1; n <= 65535; ++n)
        list += "," + std::to_string(n) + ",s\n";
    dir.write("n.1", list);
    ProgramResult r = indexer(dir, {"-q", "-m70000", "n.1"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("* Net 2:5020 has more than 65535 entries, ignore rest."),
              std::string::npos);
    IndexImage image = IndexImage::read(dir.read("KolokNdl.001"));
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(image.entries.size(), 1u + 65535u);
    EXPECT_EQ(image.entries[1].text(), "2:5020/-32768");
    EXPECT_EQ(image.entries.back().text(), "2:5020/32766");

    NodelistIndexOptions o;
    o.indexDirectory = o.nodelistDirectory = dir.str();
    NodelistIndex index(o, nullptr);
    const CacheItem* high = index.lookup(FIDOAddress(2, 5020, 40000));
    ASSERT_TRUE(high);
    EXPECT_EQ(*high->line, ",40000,s,");
    EXPECT_EQ(high->address().text(), "2:5020/40000");
    EXPECT_EQ(index.lookup(FIDOAddress(2, 5020, 32767)), nullptr);
}

// A large nodelist is read in stretches side by side (a quarter each): whatever stands at the
// edges between them, the index and the messages are those of reading it from start to end
// (as from a pipe).
TEST(Indexer, StretchEdgesReadAsOneText) {
    std::string base = "Zone,2,Zone_2,City,Op,7-095-0000000,33600,CM\r\n";
    for (int net = 100; base.size() < 9'000'000; ++net) {
        base += "Host," + std::to_string(net) + ",Net,City,Op,7-095-1111111,33600,CM,XA\r\n";
        for (int node = 1; node <= 30; ++node)
            base += "," + std::to_string(node) + ",Node,Some_City,Sysop,7-095-1234567,33600,XA\r\n";
    }
    // Text that ends at an edge and text that begins there, with comment lines around.
    struct Case {
        const char* what;
        std::string before, after;
        bool everyEdge = true; // else only the middle one
    } cases[] = {
        {"a line begins at the edge", "", ",7,Edge,City,Op,7-1,300\r"},
        {"CR before, LF at the edge", ",6,Edge,City,Op,7-1,300\r", ""},
        {"a long line across the edge", ",8," + std::string(290, 'x'),
         std::string(300, 'y') + "\r"},
        {"an illegal line across the edge", "Garbage", "line"},
        {"a point list across the edge", "Boss,2:5020/1\n,1,p\r\n", ",2,q\n,3,r\nHost,5020,h"},
        {"a Ctrl-Z before the middle edge", ",9,Last\r\n\x1a", ",10,Gone\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = base;
        for (int k = 1; k <= 3; ++k) {
            if (!c.everyEdge && k != 2) continue;
            const std::size_t edge = text.size() / 4 * static_cast<std::size_t>(k);
            const std::string before =
                "\n;" + std::string(397 - c.before.size(), ' ') + "\n" + c.before;
            const std::string after =
                c.after + "\n;" + std::string(397 - c.after.size(), ' ') + "\n";
            text.replace(edge - before.size(), before.size(), before);
            text.replace(edge, after.size(), after);
        }
        TempDir dir;
        dir.write("edges.ndl1", text);
        ProgramResult file = indexer(dir, {"-m1000000", "edges.ndl1"});
        ASSERT_EQ(file.exitCode, 0) << file.err;
        const IndexImage fromFile = IndexImage::read(dir.read("KolokNdl.001"));
        ProgramRun piped = programIn(dir, "klk!ndl", {}, std::chrono::seconds(20));
        piped.args = {"-c", "cat edges.ndl1 | '" + piped.path + "' -m1000000 /dev/stdin"};
        piped.path = "/bin/sh";
        ProgramResult pipe = runProgram(piped);
        ASSERT_EQ(pipe.exitCode, 0) << pipe.err;
        const IndexImage fromPipe = IndexImage::read(dir.read("KolokNdl.001"));
        ASSERT_TRUE(fromFile.ok && fromPipe.ok);
        EXPECT_EQ(fromFile.addresses(), fromPipe.addresses());
        ASSERT_EQ(fromFile.entries.size(), fromPipe.entries.size());
        for (std::size_t i = 0; i < fromFile.entries.size(); ++i)
            ASSERT_EQ(fromFile.entries[i].offset, fromPipe.entries[i].offset) << i;
        // The messages alike (without the progress lines: a pipe has no length to show a
        // percentage of).
        auto messages = [](const std::string& out) {
            return std::regex_replace(
                out, std::regex("[ 0-9]{3}% done\\. Zone +[0-9]+, region +[0-9]+, net +[0-9]+\r"),
                "");
        };
        std::string out = pipe.out;
        out.replace(out.find("/dev/stdin"), 10, "edges.ndl1");
        EXPECT_EQ(messages(file.out), messages(out));
    }
}
