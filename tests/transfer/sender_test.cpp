#include <gtest/gtest.h>

#include "platform/cp866.h"
#include "tests/transfer/test_ports.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_sender.h"

using namespace kolok;
using namespace kolok::test;

TEST(Sender, BlockSizes) {
    struct Case {
        std::uint32_t speed;
        int variant;
        unsigned receiverBuffer;
        int expect;
    } cases[] = {
        {2400, kZedZap, 0, 2048},   {9600, kZedZap, 0, 8192},    {115200, kDirZap, 0, 8192},
        {115200, kZmodem, 0, 1024}, {115200, kZedZap, 512, 512}, {115200, kZmodem, 512, 512},
        {200, kZedZap, 0, 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZSender::maxBlockFor(c.speed, c.variant, c.receiverBuffer), c.expect)
            << c.speed << " " << c.variant << " " << c.receiverBuffer;
}

TEST(Sender, MissingFileIsDoneWithALine) {
    ScriptPort port;
    RecordingLog log;
    ZmodemOptions opt;
    MTask task(true);
    TransferStats stats;
    ZFraming z(port, log, opt, task);
    TransferProgress progress(log, headlessTransferView(), stats, false);
    ZSender sender(z, progress, stats);
    EXPECT_EQ(sender.Send_Zmodem("/nonexistent/file.pkt", "", 1, kZedZap), 0);
    EXPECT_TRUE(log.contains("Невозможно открыть `/nonexistent/file.pkt' - No such file"_cp))
        << log.all();
    EXPECT_TRUE(port.out.empty());
    EXPECT_EQ(sender.Send_Zmodem("/dev/null", "", 1, kZedZap), 0);
    EXPECT_TRUE(log.contains("`/dev/null' не файл"_cp));
}

TEST(Progress, StartAndTotalsLines) {
    EXPECT_EQ(TransferProgress::startLine("Передача"_cp, false, "/out/0000ABCD.PKT", "", "ZedZap",
                                          32, 57600, 28800),
              "Передача 0000ABCD.PKT, ZedZap-32, 57600b, 00:20, почта"_cp);
    EXPECT_EQ(TransferProgress::startLine("Прием"_cp, true, "/in/a.txt", "/in/b.txt", "Zmodem", 16,
                                          10, 28800),
              "Прием Ascii a.txt -> /in/b.txt, Zmodem-16, 10b, 00:00, файл"_cp);
    EXPECT_EQ(TransferProgress::totalsLine(65, 60000, 40000, 923, 96),
              "Итого 01:05, 60000 байтов с 40000, 923 СВС 96%"_cp);
    EXPECT_EQ(TransferProgress::totalsLine(1, 10, 0, 10, 0),
              "Итого 00:01, 10 байтов, 10 СВС 0%"_cp);
}
