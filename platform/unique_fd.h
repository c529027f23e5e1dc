// Owners of open files: a descriptor, a C stream and a directory stream, each closed when its
// owner goes away. Move-only; release() hands the resource over without closing it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kolok {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // The descriptor, no longer owned.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held and takes fd. Returns close's result for the old one (0 when none).
    int reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        return old >= 0 ? ::close(old) : 0;
    }

  private:
    int fd_ = -1;
};

class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(std::FILE* f) : f_(f) {}
    ~UniqueFile() { reset(); }
    UniqueFile(UniqueFile&& other) noexcept : f_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    std::FILE* release() { return std::exchange(f_, nullptr); }
    // Closes the stream held and takes f. Returns fclose's result for the old one (0 when none).
    int reset(std::FILE* f = nullptr) {
        std::FILE* old = std::exchange(f_, f);
        return old ? std::fclose(old) : 0;
    }

  private:
    std::FILE* f_ = nullptr;
};

class UniqueDir {
  public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* d) : d_(d) {}
    ~UniqueDir() { reset(); }
    UniqueDir(UniqueDir&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& other) noexcept {
        if (this != &other) reset(std::exchange(other.d_, nullptr));
        return *this;
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void reset(DIR* d = nullptr) {
        DIR* old = std::exchange(d_, d);
        if (old) ::closedir(old);
    }

  private:
    DIR* d_ = nullptr;
};

} // namespace kolok
