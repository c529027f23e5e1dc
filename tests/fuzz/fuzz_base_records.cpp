// The records of the file request limits base and of the resume base: any bytes. A limits base
// of that content (in /dev/shm when writable) keeps what a session added to the record of the
// address its first bytes name, found again at a record boundary, and never shrinks; a resume
// record read from the bytes writes back to itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "mailflow/freq_limits.h"
#include "transfer/resume_base.h"

namespace fs = std::filesystem;

namespace {

struct NullLog : kolok::Log {
    int post(std::string) override { return 0; }
};

fs::path scratch;

void removeScratch() {
    std::error_code ec;
    fs::remove(scratch, ec);
}

const fs::path& baseFile() {
    if (scratch.empty()) {
        const char* shm = "/dev/shm";
        fs::path dir = ::access(shm, W_OK) == 0 ? fs::path(shm) : fs::temp_directory_path();
        scratch = dir / ("kolok-fuzz-base-" + std::to_string(::getpid()));
        std::atexit(removeScratch);
    }
    return scratch;
}

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Resume records.
    for (std::size_t at = 0; at + kolok::ResumeRecord::kSize <= size;
         at += kolok::ResumeRecord::kSize) {
        const kolok::ResumeRecord r = kolok::ResumeRecord::decode(data + at);
        if (r.tempName.size() >= kolok::ResumeRecord::kNameField ||
            r.targetName.size() >= kolok::ResumeRecord::kNameField ||
            r.tempName.find('\0') != std::string::npos ||
            r.targetName.find('\0') != std::string::npos)
            std::abort();
        std::uint8_t out[kolok::ResumeRecord::kSize];
        r.encode(out);
        const kolok::ResumeRecord back = kolok::ResumeRecord::decode(out);
        if (back.inUse != r.inUse || back.lastUpdate != r.lastUpdate ||
            back.fileTime != r.fileTime || back.size != r.size || back.tempName != r.tempName ||
            back.targetName != r.targetName)
            std::abort();
    }

    // The limits base.
    if (size < 12) return 0;
    const kolok::FIDOAddress address(get16(data), get16(data + 2), get16(data + 4),
                                     get16(data + 6));
    const std::uint32_t seconds = get16(data + 8) + 1u, bytes = get16(data + 10) * 1000u;
    const fs::path& base = baseFile();
    std::ofstream(base, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 12), static_cast<std::streamsize>(size - 12));
    const std::time_t now = 1767000000; // one day, week and month for both loads
    NullLog log;
    kolok::FreqLimits limits(log, base.string(), [] { return now; });
    limits.load(address);
    const kolok::LimitRecord first = limits.record();
    limits.add(seconds, bytes);
    limits.save();
    limits.load(address);
    const kolok::LimitRecord& again = limits.record();
    if (!again.sameAddress(address) || limits.position() < 0 ||
        limits.position() % static_cast<long>(kolok::LimitRecord::kSize) != 0)
        std::abort();
    if (again.daySeconds != kolok::saturatingAdd(first.daySeconds, seconds) ||
        again.dayBytes != kolok::saturatingAdd(first.dayBytes, bytes) ||
        again.weekBytes != kolok::saturatingAdd(first.weekBytes, bytes) ||
        again.monthSeconds != kolok::saturatingAdd(first.monthSeconds, seconds))
        std::abort();
    std::error_code ec;
    if (fs::file_size(base, ec) < size - 12) std::abort();
    return 0;
}
