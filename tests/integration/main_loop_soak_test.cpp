// A waiting mailer answering call after call keeps its memory and descriptor count flat. The
// suite runs it for about 30 seconds; KOLOK_SOAK_SECONDS=600 runs the long version.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "platform/cp866.h"
#include "platform/tcp_socket.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;
using namespace std::chrono_literals;

namespace {

long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word)
        if (word == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
    return -1;
}

int descriptors(int pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::uint16_t freePort() {
    TcpSocket s = TcpSocket::listenLoopback(0);
    return s.localPort();
}

// One call: connect, wait until the mailer has answered and hung up again (it closes the
// connection), at most 15 s.
bool oneCall(std::uint16_t port) {
    TcpSocket s = TcpSocket::connectLoopback(port, 2000);
    if (!s.valid()) return false;
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::uint8_t buf[512];
    while (std::chrono::steady_clock::now() < end) {
        std::vector<SocketWait> w{{s.fd(), true}};
        waitSockets(w, 200);
        if (s.receive(buf, sizeof buf) < 0) return true;
    }
    return false;
}

} // namespace

TEST(MainLoopSoak, AnsweredCallsKeepMemoryAndDescriptorsFlat) {
    const char* env = std::getenv("KOLOK_SOAK_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 30;
    TempDir dir("kolok-soak");
    const std::uint16_t port = freePort();
    dir.write("Kolok!.Ctl",
              "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n OutBound ./out 2\n"
              " Flags ./flags\nEnd\n"
              "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:" +
                  std::to_string(port) +
                  "\"\n Init \"ATZ^r\"\n Answer \"ATA^r\"\nEnd\n"
                  "Define EMSI\n Address 2:5020/9999\nEnd\n"
                  "Define Process\n Flag stop.flg Exit 4\nEnd\nComplete.\n");
    ProgramRun run;
    run.path = binPath("kolok!2");
    run.args = {"Kolok!.Ctl"};
    run.workDir = dir.str();
    run.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    run.timeout = std::chrono::seconds(seconds + 60);
    BackgroundProgram mailer(run);
    std::this_thread::sleep_for(1500ms);

    const auto start = std::chrono::steady_clock::now();
    const auto warm = start + std::chrono::seconds(seconds / 3);
    const auto end = start + std::chrono::seconds(seconds);
    long rss0 = -1;
    int fd0 = -1, calls = 0, answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++calls;
        if (oneCall(port)) ++answered;
        if (rss0 < 0 && std::chrono::steady_clock::now() >= warm) {
            rss0 = residentKb(mailer.pid());
            fd0 = descriptors(mailer.pid());
        }
        std::this_thread::sleep_for(500ms);
    }
    const long rss1 = residentKb(mailer.pid());
    const int fd1 = descriptors(mailer.pid());
    dir.write("flags/stop.flg", "");
    ProgramResult r;
    ASSERT_TRUE(mailer.wait(30s, &r));
    EXPECT_EQ(r.exitCode, 4) << r.out;

    std::cout << "soak " << seconds << " s: " << answered << "/" << calls
              << " calls answered; resident " << rss0 << " -> " << rss1 << " kB; descriptors "
              << fd0 << " -> " << fd1 << "\n";
    const std::string log = TempDir::readFile(dir / "Kolok!.Log");
    EXPECT_GE(answered, seconds / 10) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(answered, calls);
    ASSERT_GT(rss0, 0);
    EXPECT_LE(fd1, fd0);
    EXPECT_LT(rss1 - rss0, 1024) << "kB grown after the warm-up";
}
