// Memory: the resident size of a waiting kolok!2 (its main loop on the virtual modem) next to
// ifcico waiting for a caller's EMSI in the same run, and the heap the outbound queue holds per
// entry at 1,000, 10,000 and 100,000 entries (listed nodes with one packet each, looked up in a
// nodelist index as the mailer does).
//
//   bench_memory [entries...]     (default 1000 10000 100000; the RSS part needs ifcico, socat)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/waiting_mailer.h"
#include "core/log.h"
#include "mailflow/node_config.h"
#include "mailflow/policy_setup.h"
#include "mailflow/queue.h"
#include "nodelist/indexer.h"
#include "nodelist/lookup.h"
#include "platform/heap_stats.h"
#include "tests/session/socket_device.h"
#include "tests/support/host_checks.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace std::chrono_literals;

namespace {

class QuietLog : public Log {
  public:
    int post(std::string) override { return 0; }
};

// Memory of a process in kB: resident (VmRSS), of it anonymous (the process's own pages), and
// its proportional share (Pss: shared library pages divided among the processes using them).
struct Resident {
    long rss = 0, anon = 0, pss = 0;
};
long field(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    return 0;
}
Resident resident(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {field(proc + "/status", "VmRSS:"), field(proc + "/status", "RssAnon:"),
            field(proc + "/smaps_rollup", "Pss:")};
}

// The children of a process named comm.
std::vector<int> childrenNamed(int parent, const std::string& comm) {
    std::vector<int> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        std::getline(in, text);
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == parent && text.substr(open + 1, close - open - 1) == comm) found.push_back(pid);
    }
    ::closedir(d);
    return found;
}

long median(std::vector<Resident> v, long Resident::*m) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end(),
              [m](const Resident& a, const Resident& b) { return a.*m < b.*m; });
    return v[v.size() / 2].*m;
}

void residentSizes() {
    if (::access("/usr/lib/ifmail/ifcico", X_OK) != 0) {
        std::printf("ifcico not installed: resident sizes not measured\n");
        return;
    }
    test::TempDir dir("memorybench");
    const std::string script = test::sourcePath("tests/integration/ifcico_peer.sh");
    auto peer = [&](std::vector<std::string> args) {
        test::ProgramRun run;
        run.path = "/bin/bash";
        run.args = std::move(args);
        run.env = {"IFCICO_LIMIT=20"};
        run.timeout = 25000ms;
        return run;
    };
    test::runProgram(peer({script, "config", dir / "a", "2:5020/2@fidonet"}));

    // Ours: waiting in its main loop, sampled a few times a second apart.
    const int port = test::freeLoopbackPort();
    bench::writeWaitingMailer(dir, port);
    const test::ProgramRun r = bench::waitingMailerRun(dir, 120s);
    std::vector<Resident> ours;
    {
        test::BackgroundProgram us(r);
        test::waitListening(port, 500);
        std::this_thread::sleep_for(500ms);
        for (int i = 0; i < 5; ++i) {
            ours.push_back(resident(us.pid()));
            std::this_thread::sleep_for(300ms);
        }
        us.kill(SIGTERM);
        us.wait(10000ms);
    }

    // ifcico: answering a connection on which the caller says nothing yet (it has sent its
    // EMSI_REQ and waits), sampled the same way; one ifcico per round.
    std::vector<Resident> theirs;
    for (int round = 0; round < 3; ++round) {
        const int p = test::freeLoopbackPort();
        test::BackgroundProgram answer(peer({script, "answer", dir / "a", std::to_string(p)}));
        test::waitListening(p, 500);
        const int fd = test::connectLoopback(p, 5000);
        std::vector<int> pids;
        for (int i = 0; i < 100 && pids.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
            pids = childrenNamed(answer.pid(), "ifcico");
        }
        std::this_thread::sleep_for(500ms);
        if (!pids.empty())
            for (int i = 0; i < 3; ++i) {
                theirs.push_back(resident(pids.front()));
                std::this_thread::sleep_for(300ms);
            }
        if (fd >= 0) ::close(fd);
        answer.wait(10000ms);
    }
    std::printf("waiting, medians of %zu and %zu samples (kB)   kolok!2   ifcico   ratio\n",
                ours.size(), theirs.size());
    auto row = [&](const char* what, long Resident::*m) {
        const long o = median(ours, m), t = median(theirs, m);
        std::printf("  %-44s %7ld  %7ld  %6.2f\n", what, o, t,
                    t > 0 ? static_cast<double>(o) / static_cast<double>(t) : 0.0);
    };
    row("resident (VmRSS)", &Resident::rss);
    row("  of it anonymous (RssAnon)", &Resident::anon);
    row("proportional share (Pss)", &Resident::pss);
}

// One listed node per entry, 100 to a net, with one crash packet each.
void queueBytes(std::size_t entries) {
    test::TempDir dir("queuebench");
    const std::string root = dir / "";
    std::filesystem::create_directories(root + "out");
    {
        std::FILE* ndl = std::fopen((root + "nodelist.001").c_str(), "wb");
        std::fprintf(ndl, "Zone,2,Zone_2,Somewhere,Coordinator,7-095-0000000,33600,CM,XA\r\n");
        for (std::size_t i = 0; i < entries; ++i) {
            const unsigned net = 100 + static_cast<unsigned>(i / 100);
            const unsigned node = 1 + static_cast<unsigned>(i % 100);
            if (node == 1)
                std::fprintf(ndl, "Host,%u,Net_%u,Some_City,Host_Sysop,7-095-%07u,33600,CM,XA\r\n",
                             net, net, net);
            std::fprintf(ndl, ",%u,Node_%u_%u,Some_City,Sysop_%u,7-095-%03u%04u,33600,XA,V34%s\r\n",
                         node, net, node, node, net % 1000, node, node % 4 ? "" : ",U,TAB");
            char name[40];
            std::snprintf(name, sizeof name, "out/%04x%04x.cut", net, node);
            const int fd = ::open((root + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, "packet", 6);
                ::close(fd);
            }
        }
        std::fclose(ndl);
    }
    {
        ndx::IndexerOptions o;
        o.quiet = true;
        o.capacity = entries + 1000;
        o.nodelists = {root + "nodelist.001"};
        o.directory = root;
        std::FILE* null = std::fopen("/dev/null", "w");
        ndx::NodelistIndexer indexer(o, null, null);
        indexer.run();
        std::fclose(null);
    }
    QuietLog log;
    NodelistIndexOptions io;
    io.indexDirectory = root;
    io.nodelistDirectory = root;
    NodelistIndex index(io, nullptr);
    NodePolicy policy;
    policy.lookup = nodelistLookup(index);
    policy.windowFromFlags = [](const std::string& flags) { return windowOf(WorkTime(flags)); };
    SystemTable systems;
    QueueView view;
    Outbound outbound(OutboundOptions{root + "out/", 2, ""}, log);
    Queue queue(outbound, policy, systems, {}, log, view);

    const std::uint64_t before = heapStats().usedBytes;
    const auto t0 = std::chrono::steady_clock::now();
    queue.rescan();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t after = heapStats().usedBytes;
    // A second rescan (the queue's tables reused) shows what stays.
    queue.rescan();
    const std::uint64_t again = heapStats().usedBytes;
    std::printf("queue %7zu entries: %7.1f bytes per entry (%.1f after a second rescan), rescan "
                "%.0f ms\n",
                queue.size(), queue.size() ? double(after - before) / double(queue.size()) : 0.0,
                queue.size() ? double(again - before) / double(queue.size()) : 0.0, ms);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    for (std::size_t n : sizes)
        queueBytes(n);
    residentSizes();
    return 0;
}
