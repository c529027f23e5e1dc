// File requests between two of our mailers on the loopback: the caller requests an alias and a
// wildcard name (generateRequest), the waiting node serves them with its request processor on
// a thread of its own or inline.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "mailflow/generate.h"
#include "mailflow/outbound.h"
#include "tests/integration/two_mailers.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;

namespace {

struct NullLog : Log {
    int post(std::string) override { return 0; }
};

std::string servingConfig(std::uint16_t port, bool async) {
    std::string c = waitingConfig(port);
    c.erase(c.find("Complete."));
    return c +
           "Define FREQ\n FREQ Yes\n Time CM\n Path ./pub\n Alias FILES ./bbs/allfiles.lst\n"
           " BaseFile ./Kolok!.Frq\n ASyncProcessor " +
           std::string(async ? "Yes" : "No") + "\nEnd\nComplete.\n";
}

std::string inboundWith(const TempDir& dir, const std::string& extension) {
    for (const auto& e : std::filesystem::directory_iterator(dir / "inbound"))
        if (e.path().extension() == extension) return TempDir::readFile(e.path().string());
    return {};
}

// A received file's content, its name compared without regard to case (names are sent
// capitalized).
std::string received(const TempDir& dir, const std::string& name) {
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& e : std::filesystem::directory_iterator(dir / "inbound"))
        if (lower(e.path().filename().string()) == lower(name))
            return TempDir::readFile(e.path().string());
    return "<missing>";
}

class FreqProgram : public ::testing::TestWithParam<bool> {};

TEST_P(FreqProgram, ACallerGetsTheFilesItRequestedAndTheReply) {
    TempDir waiting("kolok-freq-wait"), caller("kolok-freq-call");
    const std::uint16_t port = freeLoopbackPort();
    waiting.write("Kolok!.Ctl", servingConfig(port, GetParam()));
    waiting.write("bbs/allfiles.lst", "All the files.\n");
    waiting.write("bbs/files.bbs", "ALLFILES.LST The list of all files\n");
    waiting.write("pub/NODELIST.Z01", std::string(3000, 'n'));
    waiting.write("pub/secret.txt", "not requested\n");
    caller.write("Kolok!.Ctl", callerConfig(port));
    {
        NullLog log;
        Outbound out(OutboundOptions{caller / "out/", 2, ""}, log);
        const FIDOAddress waitingNode(2, 5020, 9999);
        ASSERT_EQ(generateRequest(out, waitingNode, "FILES", Crash), 0);
        ASSERT_EQ(generateRequest(out, waitingNode, "nodelist.*", Crash), 0);
    }

    BackgroundProgram answering(mailerIn(waiting, 90s));
    std::this_thread::sleep_for(1500ms);
    ProgramResult called = runProgram(mailerIn(caller, 60s));
    waiting.write("flags/stop.flg", "");
    ProgramResult answered;
    ASSERT_TRUE(answering.wait(30s, &answered));

    const std::string waitLog = logOf(waiting), callLog = logOf(caller);
    EXPECT_EQ(called.exitCode, 5) << callLog;
    EXPECT_EQ(answered.exitCode, 4) << waitLog;
    EXPECT_EQ(received(caller, "allfiles.lst"), "All the files.\n") << callLog;
    EXPECT_TRUE(received(caller, "nodelist.z01") == std::string(3000, 'n')) << callLog;
    EXPECT_EQ(received(caller, "secret.txt"), "<missing>");
    const std::string reply = inboundWith(caller, ".pkt");
    EXPECT_NE(reply.find("Reply to Your FREQ"), std::string::npos) << callLog;
    EXPECT_NE(reply.find("The list of all files"), std::string::npos);
    EXPECT_NE(reply.find("The following limits are active for 2:5020/1"), std::string::npos);
    EXPECT_NE(waitLog.find("Поиск `FILES'"), std::string::npos) << waitLog;
    EXPECT_EQ(waitLog.find("Запущен пpоцессоp запpосов") != std::string::npos, GetParam())
        << waitLog;
    // The answer and the request are gone on both sides; the limits base holds the caller.
    EXPECT_FALSE(std::filesystem::exists(waiting / "out/139c0001.rlo"));
    EXPECT_FALSE(std::filesystem::exists(caller / "out/139c270f.req"));
    EXPECT_EQ(std::filesystem::file_size(waiting / "Kolok!.Frq"), 40u);
}

INSTANTIATE_TEST_SUITE_P(AsyncAndInline, FreqProgram, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Inline"; });

} // namespace
