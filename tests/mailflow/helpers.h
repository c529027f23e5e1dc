// Small fixtures of the mail flow tests: a temporary directory, a recording log, file writers.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/log.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"

namespace kolok::mftest {

using test::RecordingLog;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kolok-mf-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
        path_ += "/";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + rel; }

  private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline void appendFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

inline void writeSized(const std::string& path, std::size_t size) {
    writeFile(path, std::string(size, 'x'));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Sets the modification time of a file to now - ageSeconds.
inline void setAge(const std::string& path, long ageSeconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - ageSeconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

} // namespace kolok::mftest

namespace kolok::mftest {
inline long long fileSizeOf(const std::string& path) {
    std::error_code ec;
    auto s = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(s);
}
} // namespace kolok::mftest
