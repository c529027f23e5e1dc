// File request server: answering a request of 100 names (exact names in any case, a few
// wildcards, a few missing) against a Tree of 20,000 files in 200 directories with a files.bbs
// in each, against `find` walking the same tree in the same run, warm cache for both, taking
// turns. Prints the medians with their ranges and the ratio (goal: at most 2 against `find`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mailflow/request_server.h"

using namespace kolok;
namespace fs = std::filesystem;

namespace {

struct NullLog : Log {
    int post(std::string) override { return 0; }
};

template <class F> double timeMs(F f) {
    auto s = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
}

struct Series {
    std::vector<double> t;
    double at(std::size_t i) const {
        std::vector<double> s = t;
        std::sort(s.begin(), s.end());
        return s[i];
    }
    double median() const { return at(t.size() / 2); }
    double min() const { return at(0); }
    double max() const { return at(t.size() - 1); }
};

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 15, 1);
    char tmpl[] = "/tmp/kolok-freq-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path top = tmpl;
    const fs::path tree = top / "tree";
    const int perDir = 100;
    for (int i = 0; i < files; ++i) {
        const int d = i / perDir;
        const fs::path dir = tree / ("area" + std::to_string(d / 20)) / ("sub" + std::to_string(d));
        if (i % perDir == 0) fs::create_directories(dir);
        char name[32];
        std::snprintf(name, sizeof name, "FILE%05d.ZIP", i);
        std::ofstream(dir / name) << "x";
        std::ofstream(dir / "files.bbs", std::ios::app) << name << "  File number " << i << "\n";
    }
    std::string request;
    for (int k = 0; k < 90; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "file%05d.zip\r\n", (k * 7919) % files);
        request += name;
    }
    for (int k = 0; k < 5; ++k)
        request += "FILE1" + std::to_string(k) + "00?.ZIP\r\n";
    for (int k = 0; k < 5; ++k)
        request += "MISSING" + std::to_string(k) + ".ZIP\r\n";

    NullLog log;
    Outbound outbound(OutboundOptions{(top / "out/").string(), 2, ""}, log);
    ReplyOptions replyOptions;
    replyOptions.origin = FIDOAddress(2, 5020, 1);
    replyOptions.systemName = "Bench";
    ReplyWriter reply(log, outbound, replyOptions);
    RequestOptions options;
    options.FREQ = 4;
    options.BaseFile = (top / "Kolok!.Frq").string();
    Alias a;
    a.path = tree.string() + "/";
    a.tree = 1;
    options.paths.push_back(a);
    RequestServer server(log, outbound, reply, options);
    RequestRemote remote;
    remote.main = FIDOAddress(2, 5020, 2);
    remote.connectSpeed = 33600;
    server.setRemote(remote);

    const std::string req = (top / "in/00020000.req").string();
    fs::create_directories(top / "in");
    const std::string findCmd = "find '" + tree.string() + "' > /dev/null";
    if (std::system(findCmd.c_str()) != 0) return 1;
    std::size_t answered = 0;
    Series ours, find;
    for (int r = 0; r < runs; ++r) {
        std::ofstream(req) << request;
        std::FILE* inp = std::tmpfile();
        std::fprintf(inp, "%s\n", req.c_str());
        ours.t.push_back(timeMs([&] {
            server.resetLimits();
            server.processRequest(std::nullopt, 0, inp);
        }));
        std::fclose(inp);
        find.t.push_back(timeMs([&] { (void)!std::system(findCmd.c_str()); }));
        std::ifstream list(top / "out/139c0002.rlo");
        answered = 0;
        for (std::string line; std::getline(list, line);)
            ++answered;
    }
    Series ratio;
    for (std::size_t i = 0; i < ours.t.size(); ++i)
        ratio.t.push_back(ours.t[i] / find.t[i]);
    std::printf("request of 100 names, Tree of %d files in %d directories; %zu files answered; "
                "%d runs, median (range)\n",
                files, files / perDir, answered, runs);
    std::printf("%-24s %8.1f ms  (%.1f-%.1f)\n", "request answered", ours.median(), ours.min(),
                ours.max());
    std::printf("%-24s %8.1f ms  (%.1f-%.1f)\n", "find", find.median(), find.min(), find.max());
    std::printf("%-24s %8.2f     (%.2f-%.2f)\n", "ratio to find", ratio.median(), ratio.min(),
                ratio.max());
    fs::remove_all(top);
    return 0;
}
