// A log for tests that keeps every posted line as the program wrote it (CP866), safe to post
// to from several threads, with the lookups the tests need.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "platform/cp866.h"

namespace kolok::test {

class RecordingLog : public Log {
  public:
    int post(std::string line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        return 0;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines in UTF-8, for readable failure messages.
    std::vector<std::string> utf8() const {
        std::vector<std::string> r;
        for (const auto& l : lines())
            r.push_back(utf8FromCp866(l));
        return r;
    }
    // All lines, each ended by a line feed: as written, and in UTF-8.
    std::string text() const {
        std::string s;
        for (const auto& l : lines())
            s += l + "\n";
        return s;
    }
    std::string utf8Text() const { return utf8FromCp866(text()); }
    // How many lines contain the (CP866) part.
    int count(std::string_view part) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    bool contains(std::string_view part) const { return count(part) > 0; }
    // Whether one line is exactly this.
    bool hasLine(std::string_view line) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace kolok::test
