// The main screen's log area under a flood: writes log lines at a given rate for a given time
// on the real terminal (run it in tmux), reads keys meanwhile, and prints the time per line
// written, the CPU time and, for each key that arrived, when (epoch milliseconds) into the
// result file. bench/screen_bench.sh drives it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.h"
#include "ui/main_screen.h"

using namespace kolok;

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* out = argc > 3 ? argv[3] : "flood.txt";
    Console console;
    if (!console.start()) return 2;
    ui::MainScreenOptions o;
    o.identity = "2:5020/9999 \xB3 Flood, Bench";
    std::FILE* f = std::fopen(out, "w");
    {
        ui::MainScreen screen(console, o);
        const auto t0 = std::chrono::steady_clock::now();
        double writeNs = 0, worstNs = 0;
        long lines = 0;
        const long total = static_cast<long>(rate) * seconds;
        while (lines < total) {
            const auto due = t0 + std::chrono::microseconds(lines * 1000000L / rate);
            std::this_thread::sleep_until(due);
            char text[128];
            std::snprintf(text, sizeof text, "\r\n12:00 line %ld of the flood, some text to fill",
                          lines);
            const auto a = std::chrono::steady_clock::now();
            screen.writeLogWindow(text);
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a)
                    .count();
            writeNs += ns;
            if (ns > worstNs) worstNs = ns;
            ++lines;
            if (lines % 100 == 0) screen.refreshStatus();
            if (screen.keyWaiting())
                std::fprintf(
                    f, "key %d at %lld\n", screen.keyGet(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        std::fprintf(f, "lines %ld wall %.3f s cpu %.3f s mean %.1f us worst %.1f us\n", lines,
                     wall, cpu, writeNs / lines / 1000, worstNs / 1000);
    }
    std::fclose(f);
    console.stop();
    return 0;
}
