// The schedule's two readers of outside text. The first byte picks one:
//  even: the compiled file reader — it refuses the bytes or gives records that encode back to
//        bytes it reads again to the same records;
//  odd:  the source compiler — whatever the text, it compiles or reports an error, and what
//        it writes loads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/log.h"
#include "sched/schedule.h"
#include "sched/schedule_file.h"

namespace {

struct NullLog : kolok::Log {
    int post(std::string) override { return 0; }
};

void compiledReader(std::string_view bytes) {
    kolok::ScheduleDate date;
    std::vector<kolok::SchedRecord> events;
    if (kolok::decodeSchedule(bytes, date, events) != kolok::CompiledFault::None) return;
    // Markers are read as present/absent only, so compare after one normalising pass.
    const std::string once = kolok::encodeSchedule(date, events);
    kolok::ScheduleDate d2;
    std::vector<kolok::SchedRecord> e2;
    if (kolok::decodeSchedule(once, d2, e2) != kolok::CompiledFault::None) std::abort();
    if (kolok::encodeSchedule(d2, e2) != once) std::abort();
}

void sourceCompiler(std::string_view text) {
    // One scratch directory for the whole run, removed at exit.
    static const struct Scratch {
        std::string dir;
        Scratch() {
            char pattern[] = "/tmp/kolok_fuzz_schedule.XXXXXX";
            if (::mkdtemp(pattern)) dir = pattern;
        }
        ~Scratch() {
            if (dir.empty()) return;
            ::unlink((dir + "/Kolok!.Sch").c_str());
            ::unlink((dir + "/Kolok!.Scc").c_str());
            ::rmdir(dir.c_str());
        }
    } scratch;
    if (scratch.dir.empty()) return;
    const std::string& dir = scratch.dir;
    kolok::ScheduleOptions options;
    options.schedule = dir + "/Kolok!.Sch";
    options.compiled = dir + "/Kolok!.Scc";
    std::ofstream(options.schedule, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    ::unlink(options.compiled.c_str());
    NullLog log;
    kolok::WallClock clock;
    kolok::Schedule s(log, clock, options);
    if (s.compileSchedule() != 0 || s.events().empty()) return;
    kolok::Schedule loaded(log, clock, options);
    if (loaded.loadSchedule() != 0 || loaded.compiledDamaged() ||
        loaded.events().size() != s.events().size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        sourceCompiler(rest);
    else
        compiledReader(rest);
    return 0;
}
