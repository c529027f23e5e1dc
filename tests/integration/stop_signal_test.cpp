// SIGTERM and SIGHUP end a mailer's run in order: a session in progress is broken off as on a
// carrier loss (busy flags released, the file left for a resume), the closing lines are written
// and the exit code is 2; the next run calls again and completes the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "tests/integration/two_mailers.h"
#include "tests/support/fault_relay.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::uintmax_t bytesUnder(const std::string& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

int countExt(const std::string& dir, const std::string& ext) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ext) ++n;
    return n;
}

// The bytes the caller sent in its last session with the waiting node (the session end line).
long lastBytesOut(const std::string& log) {
    static const std::regex re("Конец, 2:5020/9999, [0-9:-]+, \\d+/\\d+, \\d+/(\\d+)");
    long bytes = -1;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        bytes = std::stol((*it)[1]);
    return bytes;
}

void expectOrderlyEnd(const ProgramResult& r, const std::string& log, const char* signalText) {
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(signalText), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Конец, код выхода 2"), std::string::npos) << r.out;
    EXPECT_NE(log.find(signalText), std::string::npos) << log;
    EXPECT_NE(log.find("Конец, код выхода 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Время "), std::string::npos) << log;
}

} // namespace

TEST(StopSignal, TerminationInTheMiddleOfATransferThenTheNextRunResumes) {
    constexpr std::size_t kSize = 20 << 20;
    TempDir waiting("kolok-stop-w"), caller("kolok-stop-c");
    const std::uint16_t port = freeLoopbackPort();
    // The relay holds the line to 4 MB/s, so the signal finds the file on its way.
    FaultRelayOptions o;
    o.targetPort = port;
    o.toTarget.bytesPerSecond = 4 << 20;
    FaultRelay relay(o);
    ASSERT_TRUE(relay.start());
    waiting.write("Kolok!.Ctl", waitingConfig(port));
    caller.write("Kolok!.Ctl", callerConfig(relay.port()));
    std::string content(kSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < kSize; i += 8) {
        const std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k)
            content[i + k] = static_cast<char>(v >> (8 * k));
    }
    const std::string file = caller.write("files/big.bin", content);
    caller.write(std::string(kToWaiting) + ".clo", file + "\n");

    BackgroundProgram answering(mailerIn(waiting, 120s));
    std::this_thread::sleep_for(1500ms);
    {
        BackgroundProgram calling(mailerIn(caller, 60s));
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (bytesUnder(waiting / "inbound") < (3u << 20) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        const std::uintmax_t before = bytesUnder(waiting / "inbound");
        ASSERT_GE(before, 3u << 20) << logOf(caller) << logOf(waiting);
        ASSERT_LT(before, kSize) << "the transfer ended before the signal";
        ASSERT_TRUE(calling.kill(SIGTERM));
        ProgramResult r;
        ASSERT_TRUE(calling.wait(30s, &r)) << logOf(caller);
        expectOrderlyEnd(r, logOf(caller), "*SIGTERM* Убито другим процессом");
    }
    EXPECT_EQ(countExt(caller.str(), ".bsy"), 0) << logOf(caller);
    EXPECT_TRUE(fs::exists(caller / (std::string(kToWaiting) + ".clo")));
    // The waiting node saw the line drop and ended its side of the session.
    EXPECT_TRUE(waitFor(waiting, "Конец, 2:5020/1, ", 30s)) << logOf(waiting);
    EXPECT_FALSE(fs::exists(waiting / "inbound/big.bin"));

    // The next run calls the node again and sends only the rest of the file.
    const ProgramResult again = runProgram(mailerIn(caller, 90s));
    EXPECT_EQ(again.exitCode, 5) << logOf(caller);
    waiting.write("flags/stop.flg", "");
    ProgramResult answered;
    EXPECT_TRUE(answering.wait(30s, &answered));
    EXPECT_EQ(answered.exitCode, 4);
    EXPECT_TRUE(TempDir::readFile(waiting / "inbound/big.bin") == content) << logOf(waiting);
    const long resent = lastBytesOut(logOf(caller));
    EXPECT_GT(resent, 0) << logOf(caller);
    EXPECT_LT(resent, static_cast<long>(kSize - (2u << 20))) << logOf(caller);
    EXPECT_FALSE(fs::exists(caller / (std::string(kToWaiting) + ".clo")));
    EXPECT_EQ(countExt(caller.str(), ".bsy"), 0);
    EXPECT_EQ(countExt(waiting.str(), ".bsy"), 0);
}

TEST(StopSignal, TerminationAndHangUpWhileWaiting) {
    const struct {
        int sig;
        const char* text;
    } cases[] = {{SIGTERM, "*SIGTERM* Убито другим процессом"},
                 {SIGHUP, "*SIGHUP* Терминал отключён"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir("kolok-stop");
        dir.write("Kolok!.Ctl", waitingConfig(freeLoopbackPort()));
        BackgroundProgram p(mailerIn(dir, 60s));
        std::this_thread::sleep_for(2s); // in the pause of the main loop by then
        ASSERT_TRUE(p.kill(c.sig));
        ProgramResult r;
        ASSERT_TRUE(p.wait(30s, &r));
        expectOrderlyEnd(r, logOf(dir), c.text);
    }
}
