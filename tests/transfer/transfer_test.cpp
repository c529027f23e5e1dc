#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cp866.h"
#include "tests/transfer/zmodem_rig.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct Fixture {
    TempDir dir{"zmtest"};
    LinePair line;
    ZmodemOptions sopt, ropt;
    std::unique_ptr<SendEnd> s;
    std::unique_ptr<ReceiveEnd> r;
    std::string in() const { return dir / "in/"; }
    void make() {
        s = std::make_unique<SendEnd>(line.a, sopt);
        r = std::make_unique<ReceiveEnd>(line.b, ropt);
    }
};

} // namespace

TEST(Transfer, EveryVariantAndSize) {
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 8192, 8193, 1048576 + 7};
    for (int variant : {kZmodem, kZedZap, kDirZap}) {
        Fixture f;
        std::filesystem::create_directories(f.in());
        std::vector<SendItem> items;
        std::vector<std::string> contents;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            std::string name = "File" + std::to_string(i) + ".Bin";
            contents.push_back(randomBytes(sizes[i], static_cast<unsigned>(i + 10 * variant)));
            items.push_back({f.dir.write("out/" + name, contents.back()), ""});
            setMtime(items.back().path, 1600000000 + static_cast<long>(i) * 2);
        }
        f.make();
        std::string listPath = f.dir / "list.inp";
        std::FILE* list = std::fopen(listPath.c_str(), "w+");
        PairResult res = runBatch(f.line, *f.s, *f.r, items, variant, f.in(), list);
        std::fclose(list);
        SCOPED_TRACE(variantName(variant));
        EXPECT_EQ(res.received, 0) << f.r->log.utf8Text();
        EXPECT_EQ(res.sent, std::vector<int>(items.size() + 1, 0)) << f.s->log.utf8Text();
        std::string expectList;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            std::string got = f.in() + "file" + std::to_string(i) + ".bin";
            EXPECT_EQ(TempDir::readFile(got), contents[i]) << got;
            EXPECT_EQ(mtimeOf(got), 1600000000 + static_cast<long>(i) * 2);
            expectList += got + "\n";
        }
        EXPECT_EQ(TempDir::readFile(listPath), expectList);
        EXPECT_EQ(f.r->stats.filesReceived, static_cast<int>(items.size()));
        EXPECT_EQ(f.s->stats.bytesSent, f.r->stats.bytesReceived);
        // The log's start and totals lines: sender and receiver, one pair per file.
        const std::string sizeText = std::to_string(1048576 + 7) + "b";
        const std::string crc = "-32";
        EXPECT_TRUE(f.s->log.contains("Передача"_cp + std::string(" File7.Bin, ") +
                                      variantName(variant) + crc + ", " + sizeText))
            << f.s->log.utf8Text();
        EXPECT_TRUE(f.r->log.contains("Прием"_cp + std::string(" file7.bin, ") +
                                      variantName(variant) + crc + ", " + sizeText))
            << f.r->log.utf8Text();
        EXPECT_TRUE(f.r->log.contains("Итого "_cp)) << f.r->log.utf8Text();
        EXPECT_TRUE(f.r->log.contains(" " + std::to_string(1048576 + 7) + " байтов, "_cp));
    }
}
