// Contents for test files: n bytes of every value, the same for the same seed.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace kolok::test {

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

} // namespace kolok::test
