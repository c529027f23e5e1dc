// The serial device on a pseudo-terminal: raw mode, every speed code, flow control, queues.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>

#include "line/modem.h"
#include "platform/clock.h"
#include "platform/serial_device.h"
#include "tests/line/fake_modem.h"

using kolok::Modem;
using kolok::SerialDevice;
using kolok::test::FakeModem;

TEST(SerialDevice, RawModeSpeedsAndFlow) {
    FakeModem fake([](FakeModem&, const std::string&) { return std::string(); });
    SerialDevice d(fake.slavePath(), std::filesystem::temp_directory_path().string());
    ASSERT_EQ(d.open(), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(d.descriptor(), &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(t.c_cflag & CLOCAL);

    for (std::int32_t code = 1; code <= 13; ++code) {
        const std::uint32_t rate = Modem::bitRateOf(code);
        EXPECT_EQ(d.setBitRate(rate), 0) << rate;
        EXPECT_EQ(kolok::serialRateOf(d.descriptor()), rate);
    }

    d.setFlow(true, true);
    tcgetattr(d.descriptor(), &t);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & IXON);
    d.setFlow(false, true);
    tcgetattr(d.descriptor(), &t);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE((t.c_iflag & IXON) && (t.c_iflag & IXOFF));
    d.setFlow(false, false);
    tcgetattr(d.descriptor(), &t);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

    // A silent read returns after about a tenth of a second; written bytes reach the modem.
    std::uint8_t buf[16];
    EXPECT_EQ(d.read(buf, sizeof buf), 0);
    fake.echo = false;
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ(d.write(hello, 2), 2);
    for (int i = 0; i < 50 && fake.received().size() < 2; ++i)
        kolok::sleepMs(10);
    EXPECT_EQ(fake.received(), "hi");
    fake.send("abc");
    for (int i = 0; i < 50 && d.inputCount() < 3; ++i)
        kolok::sleepMs(10);
    EXPECT_EQ(d.inputCount(), 3);
    d.purgeInput();
    EXPECT_EQ(d.inputCount(), 0);
    d.close();
    EXPECT_EQ(d.read(buf, sizeof buf), -1);
    EXPECT_NE(
        SerialDevice("/dev/kolok-no-such-tty", std::filesystem::temp_directory_path().string())
            .open(),
        0);
}
