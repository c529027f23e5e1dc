// A Log that keeps the lines posted to it, for the line tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace kolok::test {

class LineTestLog : public Log {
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
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace kolok::test
