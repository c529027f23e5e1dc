#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cp866.h"
#include "tests/transfer/zmodem_rig.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct FaultCase {
    const char* name;
    LineFaults toReceiver; // on the sender's data
    LineFaults toSender;   // on the receiver's headers
    std::size_t size;
    int variant;
    bool mayFail; // so many errors that a clean failure is an acceptable end
};

} // namespace

// Every damaged transfer ends with the file byte-identical, or fails with its line and the
// file is neither listed nor moved into the inbound.
TEST(TransferFaults, EndIdenticalOrFailCleanly) {
    // Sizes keep the suite fast; KOLOK_SOAK=1 runs each case with a file 8 times larger.
    const std::size_t k = getenv("KOLOK_SOAK") ? 8 * 1024 : 1024;
    const FaultCase cases[] = {
        {"bit errors 1e-4",
         {.bitErrorRate = 1e-4, .seed = 3},
         {.bitErrorRate = 1e-4, .seed = 4},
         96 * k,
         kZedZap,
         false},
        {"bit errors 1e-4 dirzap",
         {.bitErrorRate = 1e-4, .seed = 5},
         {.bitErrorRate = 1e-4, .seed = 6},
         96 * k,
         kDirZap,
         false},
        {"bit errors 1e-4 zmodem",
         {.bitErrorRate = 1e-4, .seed = 15},
         {.bitErrorRate = 1e-4, .seed = 16},
         48 * k,
         kZmodem,
         false},
        {"bit errors 1e-3",
         {.bitErrorRate = 1e-3, .seed = 7},
         {.bitErrorRate = 1e-3, .seed = 8},
         4 * k,
         kZedZap,
         true},
        {"bursts",
         {.burstEvery = 30000, .burstLength = 40, .seed = 11},
         {.burstEvery = 200, .burstLength = 8, .seed = 12},
         256 * k,
         kZedZap,
         false},
        {"dropped bytes",
         {.dropRate = 2e-5, .seed = 13},
         {.dropRate = 1e-3, .seed = 14},
         256 * k,
         kDirZap,
         false},
        {"3 second stall", {.stallAt = 100000, .stallMs = 3000}, {}, 256 * k, kZedZap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zmfault");
        MemoryLinePair line;
        line.faults[0] = c.toReceiver;
        line.faults[1] = c.toSender;
        ZmodemOptions opt;
        SendEnd s(line.a, opt);
        ReceiveEnd r(line.b, opt);
        const std::string content = randomBytes(c.size, 42);
        std::string src = dir.write("out/data.bin", content);
        std::string listPath = dir / "list.inp";
        std::FILE* list = std::fopen(listPath.c_str(), "w+");
        std::filesystem::create_directories(dir / "in");
        PairResult res = runBatch(line, s, r, {{src, ""}}, c.variant, dir / "in/", list);
        std::fclose(list);
        const std::string got = TempDir::readFile(dir / "in/data.bin");
        const bool listed = TempDir::readFile(listPath).find("data.bin") != std::string::npos;
        if (!res.sent.empty() && res.sent[0] == 0 && res.received == 0) {
            EXPECT_EQ(got.size(), content.size());
            EXPECT_TRUE(got == content);
            EXPECT_TRUE(listed);
        } else {
            // A failure is a clean one: logged, not listed, no file in the inbound.
            EXPECT_FALSE(listed);
            EXPECT_FALSE(std::filesystem::exists(dir / "in/data.bin"));
            EXPECT_TRUE(r.log.contains("Проблемы"_cp) || s.log.contains("Прерываем"_cp))
                << r.log.all() << s.log.all();
            if (!c.mayFail)
                ADD_FAILURE() << "transfer failed: " << r.log.all() << "--- sender:\n"
                              << s.log.all();
        }
    }
}
