#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nodelist/index_format.h"
#include "nodelist/indexer.h"
#include "nodelist/lookup.h"
#include "platform/cp866.h"
#include "tests/support/tempdir.h"
#include "tests/support/utf8_log.h"

using namespace kolok;
using namespace kolok::test;

namespace {

using RecordingLog = Utf8Log;

const char* const kTwoZones = "Zone,1,Z1,City,Op,1-1,9600\r\n"
                              "Host,5020,Net_In_Zone_1,City,Op,1-2,9600\r\n"
                              ",1,Zone1_Node,City,Op,1-3,9600,CM\r\n"
                              "Zone,2,Z2,City,Op,7-1,9600\r\n"
                              "Host,5020,Moscow,City,Op,7-2,9600\r\n"
                              ",1,Zone2_Node,City,Op,7-095-1,9600,XA\r\n"
                              "Pvt,12,Some_BBS,Moscow,Some_Sysop,-Unpublished-,9600,XA,U,TAB\r\n";

// Writes the nodelists into dir and indexes them there, as the indexer program does.
std::string buildIndex(const TempDir& dir,
                       const std::vector<std::pair<std::string, std::string>>& lists) {
    ndx::IndexerOptions o;
    o.directory = dir.str();
    o.quiet = true;
    for (const auto& [name, text] : lists)
        o.nodelists.push_back(dir.write(name, text));
    std::FILE* sink = std::fopen("/dev/null", "w");
    ndx::NodelistIndexer indexer(o, sink, sink);
    EXPECT_EQ(indexer.run(), 0);
    std::fclose(sink);
    return indexer.indexPath();
}

NodelistIndexOptions inDir(const TempDir& dir, std::size_t cache = 50) {
    NodelistIndexOptions o;
    o.indexDirectory = dir.str();
    o.cacheSize = cache;
    o.clock = [] { return 1000u; }; // one second for all: the use order must still hold
    return o;
}

} // namespace

TEST(NodelistLookup, FindsLinesPerZoneAndNet) {
    TempDir dir;
    buildIndex(dir, {{"nodelist.001", kTwoZones}});
    RecordingLog log;
    NodelistIndex index(inDir(dir), &log);
    ASSERT_TRUE(index.isOpen());
    EXPECT_TRUE(log.lines.empty());

    // The block of net 5020 in zone 2 must not answer for zone 1.
    const CacheItem* a = index.lookup(2, 5020, 1, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Zone2 Node");
    const CacheItem* b = index.lookup(1, 5020, 1, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "Zone1 Node");
    EXPECT_EQ(b->timeFlags, "CM");

    const CacheItem* pvt = index.lookup(FIDOAddress(2, 5020, 12));
    ASSERT_TRUE(pvt);
    EXPECT_EQ(*pvt->line, "Pvt,12,Some_BBS,Moscow,Some_Sysop,-Unpublished-,9600,XA,U,TAB,");
    EXPECT_FALSE(pvt->isCallable());
    // Zone and host lines are entries of their own.
    ASSERT_TRUE(index.lookup(2, 2, 0, 0));
    EXPECT_EQ(index.lookup(2, 5020, 0, 0)->name, "Moscow");

    for (auto [z, n, f, p] : std::vector<std::array<int, 4>>{
             {2, 5020, 2, 0}, {2, 5020, 1, 1}, {3, 5020, 1, 0}, {2, 5021, 1, 0}, {0, 0, 0, 0}})
        EXPECT_EQ(index.lookup(z, n, f, p), nullptr) << z << ":" << n << "/" << f << "." << p;
}

TEST(NodelistLookup, CacheCountsHitsForListedAndUnlisted) {
    TempDir dir;
    buildIndex(dir, {{"nodelist.001", kTwoZones}});
    NodelistIndex index(inDir(dir), nullptr);
    EXPECT_EQ(index.cacheHits(), 100); // no lookups yet
    EXPECT_EQ(index.cacheFill(), 0);

    struct Step {
        int node;
        bool listed;
        int hits, lookups;
    } steps[] = {
        {1, true, 0, 1}, {1, true, 1, 2}, {99, false, 1, 3}, {99, false, 2, 4}, {12, true, 2, 5}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.node);
        EXPECT_EQ(index.lookup(2, 5020, s.node, 0) != nullptr, s.listed);
        EXPECT_EQ(index.hits(), s.hits);
        EXPECT_EQ(index.lookups(), s.lookups);
    }
    EXPECT_EQ(index.cacheHits(), 40);
    EXPECT_EQ(index.cacheFill(), 6); // 3 of 50 slots
}

TEST(NodelistLookup, FiftyFirstAddressReplacesLeastRecentlyUsed) {
    TempDir dir;
    buildIndex(dir, {{"nodelist.001", kTwoZones}});
    NodelistIndex index(inDir(dir), nullptr);
    for (int n = 1; n <= 50; ++n)
        index.lookup(2, 5020, static_cast<std::int16_t>(100 + n), 0);
    EXPECT_EQ(index.cacheFill(), 100);
    index.lookup(2, 5020, 101, 0); // the first one is used again: the second is now the oldest
    EXPECT_EQ(index.hits(), 1);
    index.lookup(2, 5020, 151, 0); // the 51st replaces 2:5020/102
    index.lookup(2, 5020, 101, 0);
    index.lookup(2, 5020, 103, 0);
    EXPECT_EQ(index.hits(), 3);
    index.lookup(2, 5020, 102, 0);
    EXPECT_EQ(index.hits(), 3);
}

TEST(NodelistLookup, NewestGenerationAndMissingIndex) {
    TempDir dir;
    const std::string built = buildIndex(dir, {{"nodelist.001", kTwoZones}});
    std::filesystem::rename(built, dir / "KolokNdl.010");
    dir.write("KolokNdl.00z", "garbage");
    dir.write("KolokNdl.011.tmp", "garbage"); // not a generation
    dir.write("KolokNdl.01-", "garbage");
    NodelistIndex index(inDir(dir), nullptr);
    EXPECT_EQ(index.indexName(), dir / "KolokNdl.010");
    EXPECT_TRUE(index.lookup(2, 5020, 1, 0));

    TempDir empty;
    RecordingLog log;
    NodelistIndex none(inDir(empty), &log);
    EXPECT_FALSE(none.isOpen());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "ПРЕДУПРЕЖДЕНИЕ: Невозможно открыть индексы `" + (empty / "KolokNdl.000") + "'");
    EXPECT_EQ(none.lookup(2, 5020, 1, 0), nullptr);
    std::ostringstream dump;
    none.printCache(dump);
    EXPECT_EQ(dump.str().substr(0, 75),
              "1> {{Last:1000}{Addr:2:5020/1}{Ndl:{Phone:}{Time:}{Name:}{Sysop:}{Flags:}{C");
    EXPECT_NE(dump.str().find("\n50> {{Last:1000}{Addr:0:0/0}{Ndl:{Phone:"), std::string::npos);
}

TEST(NodelistLookup, TruncatedIndexNeverCrashes) {
    TempDir dir;
    const std::string built = buildIndex(dir, {{"nodelist.001", kTwoZones}});
    const std::string whole = TempDir::readFile(built);
    // Every length short of the whole file: the reads that fall short are reported and the
    // index is closed; the addresses are then not listed.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        SCOPED_TRACE(len);
        std::ofstream(built, std::ios::binary | std::ios::trunc) << whole.substr(0, len);
        RecordingLog log;
        NodelistIndex index(inDir(dir), &log);
        const CacheItem* a = index.lookup(2, 5020, 12, 0);
        const CacheItem* b = index.lookup(1, 5020, 1, 0);
        EXPECT_FALSE(a && b); // at least one of them lies in the missing part
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines[0], "ПРЕДУПРЕЖДЕНИЕ: Ошибка чтения из `" + built + "'");
        EXPECT_FALSE(index.isOpen());
    }
}

TEST(NodelistLookup, DamagedLocationAndVanishedNodelist) {
    TempDir dir;
    const std::string built = buildIndex(dir, {{"nodelist.001", kTwoZones}});
    std::string image = TempDir::readFile(built);

    // Point 2:5020/12's location at nodelist 1 of 1, and 2:5020/1's offset past the file's end.
    auto recordOf = [&](std::uint16_t node) {
        const std::string key{0, 0, static_cast<char>(node & 0xFF), static_cast<char>(node >> 8)};
        std::size_t at = image.rfind(key); // zone 2 comes last
        EXPECT_NE(at, std::string::npos);
        return at;
    };
    std::size_t r12 = recordOf(12), r1 = recordOf(1);
    image[r12 + 7] = 1;
    image[r1 + 4] = '\xF0';
    image[r1 + 5] = '\xFF';
    std::ofstream(built, std::ios::binary | std::ios::trunc) << image;

    RecordingLog log;
    NodelistIndex index(inDir(dir), &log);
    EXPECT_EQ(index.lookup(2, 5020, 1, 0), nullptr); // past the end: not listed, no message
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(index.isOpen());
    EXPECT_EQ(index.lookup(2, 5020, 12, 0), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "ВНИМАНИЕ! Индексы разрушены");
    EXPECT_FALSE(index.isOpen());
    EXPECT_EQ(index.lookup(1, 5020, 1, 0), nullptr); // closed for good

    // A nodelist that vanished: reported, and cached as not listed.
    TempDir dir2;
    buildIndex(dir2, {{"nodelist.001", kTwoZones}});
    std::filesystem::remove(dir2 / "nodelist.001");
    RecordingLog log2;
    NodelistIndex index2(inDir(dir2), &log2);
    EXPECT_EQ(index2.lookup(2, 5020, 1, 0), nullptr);
    EXPECT_EQ(index2.lookup(2, 5020, 1, 0), nullptr);
    EXPECT_EQ(index2.hits(), 1);
    ASSERT_EQ(log2.lines.size(), 1u);
    EXPECT_EQ(log2.lines[0], "ВНИМАНИЕ! Нет доступа к `" + (dir2 / "nodelist.001") + "'");
    EXPECT_TRUE(index2.isOpen());
}
