// A waiting mailer answering call after call of another mailer keeps its memory and descriptor
// count flat. The suite runs it for about 30 seconds; KOLOK_SOAK_SECONDS=600 runs the long version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "platform/cp866.h"
#include "platform/tcp_socket.h"
#include "tests/integration/soak_check.h"
#include "tests/integration/two_mailers.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;

namespace {

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(MainLoopSoak, CallsFromAnotherMailerKeepMemoryAndDescriptorsFlat) {
    const char* env = std::getenv("KOLOK_SOAK_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 30;
    TempDir waiting("kolok-soak"), caller("kolok-soak-call");
    const std::uint16_t port = freeLoopbackPort();
    waiting.write("Kolok!.Ctl", waitingConfig(port));
    caller.write("Kolok!.Ctl", callerConfig(port));
    BackgroundProgram mailer(mailerIn(waiting, std::chrono::seconds(seconds + 120)));
    std::this_thread::sleep_for(1500ms);

    const auto start = std::chrono::steady_clock::now();
    const auto warm = start + std::chrono::seconds(seconds / 3);
    const auto end = start + std::chrono::seconds(seconds);
    long rss0 = -1;
    int fd0 = -1, calls = 0, ended = 0;
    while (std::chrono::steady_clock::now() < end) {
        // A crash poll: the caller calls, runs the session and stops with an empty queue.
        caller.write(std::string(kToWaiting) + ".clo", "");
        ++calls;
        ProgramResult r = runProgram(mailerIn(caller, 90s));
        if (r.exitCode == 5) ++ended;
        if (rss0 < 0 && std::chrono::steady_clock::now() >= warm) {
            rss0 = soak::residentKb(mailer.pid());
            fd0 = soak::descriptors(mailer.pid());
        }
    }
    const long rss1 = soak::residentKb(mailer.pid());
    const int fd1 = soak::descriptors(mailer.pid());
    waiting.write("flags/stop.flg", "");
    ProgramResult r;
    ASSERT_TRUE(mailer.wait(30s, &r));
    EXPECT_EQ(r.exitCode, 4) << r.out;

    const std::string log = TempDir::readFile(waiting / "Kolok!.Log");
    const int sessions =
        count(log, utf8FromCp866("Конец, 2:5020/1, "_cp)) + count(log, "Конец, 2:5020/1, "_cp);
    std::cout << "soak " << seconds << " s: " << calls << " calls, " << sessions
              << " sessions answered; resident " << rss0 << " -> " << rss1 << " kB; descriptors "
              << fd0 << " -> " << fd1 << "\n";
    EXPECT_EQ(ended, calls);
    EXPECT_EQ(sessions, calls) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    ASSERT_GT(rss0, 0);
    EXPECT_LE(fd1, fd0);
    EXPECT_LT(rss1 - rss0, soak::kRssSlackKb) << "kB grown after the warm-up";
}
