// A log for tests that keeps every posted line, converted to UTF-8 for readable checks.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"
#include "platform/cp866.h"

namespace kolok::test {

class Utf8Log : public Log {
  public:
    int post(std::string line) override {
        lines.push_back(utf8FromCp866(line));
        return 0;
    }
    std::vector<std::string> lines;
};

} // namespace kolok::test
