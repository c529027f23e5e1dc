#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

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
    bool mayFail; // errors enough that a clean failure is an acceptable end
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

std::vector<FaultCase> faultCases() {
    // Sizes keep the suite fast; KOLOK_SOAK=1 runs each case with a file 8 times larger.
    const std::size_t k = getenv("KOLOK_SOAK") ? 8 * 1024 : 1024;
    // The line's flips hit one bit of a byte: a per-byte rate of 8e-4 is a bit error rate of 1e-4.
    // clang-format off
    static const FaultCase cases[] = {
        {"bit errors 1e-4", {.seed = 3, .bitFlipRate = 8e-4}, {.seed = 4, .bitFlipRate = 8e-4}, 96 * k, kZedZap, true},
        {"bit errors 1e-4 dirzap", {.seed = 5, .bitFlipRate = 8e-4}, {.seed = 6, .bitFlipRate = 8e-4}, 96 * k, kDirZap, true},
        {"bit errors 1e-4 zmodem", {.seed = 15, .bitFlipRate = 8e-4}, {.seed = 16, .bitFlipRate = 8e-4}, 48 * k, kZmodem, true},
        {"bit errors 1e-3", {.seed = 7, .bitFlipRate = 8e-3}, {.seed = 8, .bitFlipRate = 8e-3}, 4 * k, kZedZap, true},
        // Bursts hit both directions; the transfer must recover from every one.
        {"bursts", {.seed = 11, .burstRate = 3e-5, .burstLength = 40}, {.seed = 12, .burstRate = 5e-3, .burstLength = 8}, 256 * k, kZedZap, false},
        {"dropped bytes", {.seed = 13, .dropRate = 2e-5}, {.seed = 14, .dropRate = 1e-3}, 256 * k, kDirZap, false},
        {"3 second stall", {.stallAfter = 100000, .stallMs = 3000}, {}, 256 * k, kZedZap, false},
    };
    // clang-format on
    return std::vector<FaultCase>(std::begin(cases), std::end(cases));
}

class TransferFaults : public ::testing::TestWithParam<FaultCase> {};

// Every damaged transfer ends with the file byte-identical, or fails with its line and the
// file is neither listed nor moved into the inbound.
TEST_P(TransferFaults, EndIdenticalOrFailCleanly) {
    const FaultCase& c = GetParam();
    TempDir dir("zmfault");
    LinePair line;
    line.line.setFaults(MemoryLine::kAtoB, c.toReceiver);
    line.line.setFaults(MemoryLine::kBtoA, c.toSender);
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
    const bool ok = !res.sent.empty() && res.sent[0] == 0 && res.received == 0;
    // A file listed or moved into the inbound is always the whole file, unchanged.
    if (listed || fs::exists(dir / "in/data.bin")) {
        EXPECT_TRUE(listed);
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
    }
    if (ok) {
        EXPECT_TRUE(listed);
    } else {
        // A failure is a clean one: logged on the side that gave up.
        EXPECT_TRUE(r.log.contains("Проблемы"_cp) || s.log.contains("Прерываем"_cp))
            << r.log.utf8Text() << s.log.utf8Text();
        if (!c.mayFail)
            ADD_FAILURE() << "transfer failed: " << r.log.utf8Text() << "--- sender:\n"
                          << s.log.utf8Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Line, TransferFaults, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });
