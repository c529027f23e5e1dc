#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/base32.h"
#include "transfer/crc.h"

using namespace kolok;

TEST(Crc, TablesAndKnownValues) {
    EXPECT_EQ(crcTab[1], 0x1021);
    EXPECT_EQ(crc_32_tab[1], 0x77073096u);
    for (const auto& [text, crc] :
         {std::pair{"EMSI_INQ", "C816"}, {"EMSI_DAT", "CADC"}, {"abc", "9DD6"}})
        EXPECT_EQ(stringCRC(text), crc) << text;
    // CRC-32 check value of "123456789", through the step and through the block form.
    const char* check = "123456789";
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char* p = check; *p; ++p)
        c = updC32(*p, c);
    EXPECT_EQ(~c, 0xCBF43926u);
    EXPECT_EQ(~crc32Block(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(check), 9),
              0xCBF43926u);
    // The framing step gives CRC-16/XMODEM directly.
    std::uint16_t x = 0;
    for (const char* p = check; *p; ++p)
        x = crc16Step(x, static_cast<std::uint8_t>(*p));
    EXPECT_EQ(x, 0x31C3);
}

TEST(Crc, BlockFormEqualsStepsForEveryLength) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> data(8300);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    // Every length up to a few 64-byte strides, then subpacket sizes; from unaligned starts
    // and from running values other than the initial one.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (std::size_t n : {1023, 1024, 1025, 4096, 8191, 8192})
        lengths.push_back(n);
    for (std::size_t at : {0, 1, 3, 8}) {
        for (std::size_t n : lengths) {
            const std::uint32_t start = at == 3 ? 0x12345678u : 0xFFFFFFFFu;
            std::uint32_t s = start;
            for (std::size_t i = 0; i < n; ++i)
                s = updC32(data[at + i], s);
            ASSERT_EQ(crc32Block(start, data.data() + at, n), s) << n << " at " << at;
            std::uint16_t x = static_cast<std::uint16_t>(start);
            for (std::size_t i = 0; i < n; ++i)
                x = crc16Step(x, data[at + i]);
            ASSERT_EQ(crc16Block(static_cast<std::uint16_t>(start), data.data() + at, n), x)
                << n << " at " << at;
        }
    }
}

TEST(Base32, ReadersAndWriter) {
    std::uint16_t v = 0;
    EXPECT_EQ(val32base("ss", 2, v), 0);
    EXPECT_EQ(v, 924);
    EXPECT_EQ(val32base("1W", 2, v), 1);
    EXPECT_EQ(v, 1);
    for (const auto& [value, count, text] :
         {std::tuple{5020, 3, "4ss"}, {2, 2, "02"}, {40000, 3, "720"}}) {
        char out[8];
        std::memset(out, 'x', sizeof out);
        to32base(static_cast<std::uint16_t>(value), count, out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(count)), text);
        EXPECT_EQ(out[count], 'x'); // no terminator written
    }
    std::uint16_t z, n, f, p;
    EXPECT_EQ(split32base("024ss001.00", z, n, f, p), 1);
    EXPECT_EQ(z, 2);
    EXPECT_EQ(n, 5020);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(split32base("024SS001.00H", z, n, f, p), 1);
    EXPECT_EQ(n, 5020);
    EXPECT_EQ(split32base("024ss001-00", z, n, f, p), 0);
    EXPECT_EQ(split32base(nullptr, z, n, f, p), 1);
    EXPECT_EQ(split16base("139c0001", n, f), 1);
    EXPECT_EQ(n, 5020);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(split16base("139x0001", n, f), 0);
    EXPECT_EQ(split16base(nullptr, n, f), 0);
    EXPECT_EQ(val16base("FfFf", v), 0);
    EXPECT_EQ(v, 0xFFFF);
}
