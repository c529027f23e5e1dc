// The cost of one logMessage call (from 1 and 8 threads) and the lines per second the log
// server writes, next to the plain way of logging: fprintf and fflush per line. Prints the
// ratios at the end; the goal is a call costing at most a tenth of the fprintf+fflush line.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/log_server.h"
#include "core/log_view.h"

namespace {

std::string benchDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/kolok-bench.XXXXXX";
        const char* d = ::mkdtemp(pattern);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

kolok::LogView gView;
std::unique_ptr<kolok::LogServer> gServer;
std::mutex gServerMutex;

kolok::LogServer& server() {
    std::lock_guard<std::mutex> g(gServerMutex);
    if (!gServer) {
        kolok::LogServerOptions o;
        o.LogName = benchDir() + "/Kolok!.Log";
        o.console = nullptr;
        gServer = std::make_unique<kolok::LogServer>(o, gView);
        gServer->start();
    }
    return *gServer;
}

void BM_logMessage(benchmark::State& state) {
    kolok::LogServer& log = server();
    int i = 0;
    for (auto _ : state) {
        logMessage(log, "Session with 2:5020/%d.%d, %s bytes, cps %d", i & 1023, i & 7, "12345", i);
        ++i;
        // Keep the queue from growing without bound when callers outrun the server.
        if ((i & 8191) == 0) {
            state.PauseTiming();
            log.sync();
            state.ResumeTiming();
        }
    }
    if (state.thread_index() == 0) log.sync();
}
BENCHMARK(BM_logMessage)->Threads(1)->UseRealTime();
BENCHMARK(BM_logMessage)->Threads(8)->UseRealTime();

void BM_fprintfFflush(benchmark::State& state) {
    std::FILE* f = std::fopen((benchDir() + "/plain.log").c_str(), "a");
    int i = 0;
    for (auto _ : state) {
        std::fprintf(f, "22/12/126 10:00:00 \x04 Session with 2:5020/%d.%d, %s bytes, cps %d\r\n",
                     i & 1023, i & 7, "12345", i);
        std::fflush(f);
        ++i;
    }
    std::fclose(f);
}
BENCHMARK(BM_fprintfFflush)->UseRealTime();

// Lines the server takes off the queue and writes, per second: 10 000 lines posted, then
// waited for.
void BM_serverLines(benchmark::State& state) {
    kolok::LogServer& log = server();
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i)
            logMessage(log, "Line %d of the server benchmark", i);
        log.sync();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_serverLines)->UseRealTime();

// Records each result's time per iteration to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    {
        std::lock_guard<std::mutex> g(gServerMutex);
        gServer.reset();
    }
    double plain = 0;
    for (const auto& [name, t] : reporter.ns)
        if (name.rfind("BM_fprintfFflush", 0) == 0) plain = t;
    if (plain > 0) {
        std::printf("\nfprintf+fflush per line: %.1f ns\n", plain);
        for (const auto& [name, t] : reporter.ns)
            if (name.rfind("BM_logMessage", 0) == 0)
                std::printf("%-40s %.1f ns = %.3f of fprintf+fflush (goal <= 0.100)\n",
                            name.c_str(), t, t / plain);
    }
    std::string cleanup = "rm -rf '" + benchDir() + "'";
    if (benchDir() != "/tmp") std::system(cleanup.c_str());
    benchmark::Shutdown();
    return 0;
}
