#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "nodelist/index_format.h"
#include "nodelist/lookup.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct Listed {
    int zone, net, node, point;
    int list;
    std::uint64_t offset;
};

ProgramResult run(const TempDir& dir, const std::string& program, std::vector<std::string> args) {
    return runProgram(programIn(dir, program, std::move(args), std::chrono::seconds(60)));
}

std::vector<Listed> readExpect(const std::string& path) {
    std::vector<Listed> out;
    std::ifstream in(path);
    std::string addr;
    Listed l{};
    while (in >> addr >> l.list >> l.offset) {
        l.point = 0;
        std::sscanf(addr.c_str(), "%d:%d/%d.%d", &l.zone, &l.net, &l.node, &l.point);
        out.push_back(l);
    }
    return out;
}

// The line at an offset as the lookup gives it: up to the line end, without trailing blanks.
std::string lineAt(const std::string& file, std::uint64_t offset) {
    std::string line = file.substr(offset, file.find('\n', offset) - offset);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line + ",";
}

NodelistIndexOptions inDir(const TempDir& dir) {
    NodelistIndexOptions o;
    o.indexDirectory = dir.str();
    o.nodelistDirectory = dir.str();
    return o;
}

} // namespace

TEST(IndexerRoundTrip, EveryGeneratedAddressIsFoundWithItsLine) {
    TempDir dir;
    ProgramResult g = run(dir, "ndlgen",
                          {"-l", "100000", "-z", "4", "-r", "7", "-Z", "-p", "points.1", "-e",
                           "expect", "nodelist.001"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    ProgramResult r = run(dir, "klk!ndl", {"-q", "-m400000", "nodelist", "points.1"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Illegal"), std::string::npos);

    const std::vector<Listed> listed = readExpect(dir / "expect");
    ASSERT_GT(listed.size(), 90000u);
    const std::string files[] = {dir.read("nodelist.001"), dir.read("points.1")};
    NodelistIndex index(inDir(dir), nullptr);
    ASSERT_TRUE(index.isOpen());
    ASSERT_EQ(index.nodelistNames(), (std::vector<std::string>{"nodelist.001", "points.1"}));
    std::set<std::pair<int, int>> nets;
    std::size_t wrong = 0;
    for (const Listed& l : listed) {
        const CacheItem* item = index.lookup(l.zone, l.net, l.node, l.point);
        if (!item || *item->line != lineAt(files[l.list], l.offset)) {
            if (++wrong < 5)
                ADD_FAILURE() << l.zone << ":" << l.net << "/" << l.node << "." << l.point;
        }
        nets.insert({l.zone, l.net});
    }
    EXPECT_EQ(wrong, 0u);
    // Absent: a node beyond those of each net, a point of no node, a zone and a net not listed.
    for (const auto& [zone, net] : nets) {
        EXPECT_EQ(index.lookup(zone, net, 30000, 0), nullptr);
        EXPECT_EQ(index.lookup(zone, net, 0, 77), nullptr);
    }
    EXPECT_EQ(index.lookup(5, 5, 0, 0), nullptr);
    EXPECT_EQ(index.lookup(1, 32500, 0, 0), nullptr);
    EXPECT_TRUE(index.isOpen());
}

TEST(IndexerRoundTrip, LinesBeyondSixteenMegabytesAreRefused) {
    // A location keeps 24 bits of the offset: lines further in must not be indexed (they would
    // point at other lines); the rest of the list works.
    TempDir dir;
    ProgramResult g =
        run(dir, "ndlgen", {"-s", "17300000", "-z", "2", "-n", "-e", "expect", "big.1"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    ProgramResult r = run(dir, "klk!ndl", {"-q", "-m600000", "big.1"});
    ASSERT_EQ(r.exitCode, 0);
    const std::vector<Listed> listed = readExpect(dir / "expect");
    std::size_t beyond = 0;
    for (const Listed& l : listed)
        beyond += l.offset >= ndx::kOffsetLimit;
    ASSERT_GT(beyond, 100u);
    EXPECT_NE(r.out.find("* big.1: lines beyond 16 MB cannot be indexed, ignored."),
              std::string::npos);
    EXPECT_NE(
        r.out.find("* " + std::to_string(beyond) + " lines of big.1 beyond 16 MB not indexed."),
        std::string::npos)
        << r.out;

    const std::string file = dir.read("big.1");
    NodelistIndex index(inDir(dir), nullptr);
    std::size_t i = 0, wrong = 0;
    for (const Listed& l : listed) {
        const bool inReach = l.offset < ndx::kOffsetLimit;
        if (inReach && i++ % 20 != 0) continue; // a sample of the lines within reach
        const CacheItem* item = index.lookup(l.zone, l.net, l.node, l.point);
        if (inReach ? (!item || *item->line != lineAt(file, l.offset)) : item != nullptr) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(IndexerRoundTrip, ExampleNodelist) {
    TempDir dir;
    for (const char* f : {"nodelist.001", "nodelist.pts"})
        dir.write(f, TempDir::readFile(sourcePath(std::string("examples/") + f)));
    ProgramResult r = run(dir, "klk!ndl", {"-q", "nodelist", "nodelist.pts"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find('*'), std::string::npos) << r.out; // no complaints
    NodelistIndex index(inDir(dir), nullptr);
    const CacheItem* pvt = index.lookup(2, 5020, 12, 0);
    ASSERT_TRUE(pvt);
    EXPECT_EQ(pvt->flags, "XA,UTAB");
    EXPECT_EQ(index.lookup(2, 5020, 1, 2)->phone, "-Unpublished-");
    EXPECT_EQ(index.lookup(1, 5020, 1, 0)->name, "Other Main");
    EXPECT_EQ(index.lookup(2, 5020, 1, 0)->name, "Main Station");
}
