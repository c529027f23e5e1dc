#include "nodelist/index_format.h"

#include <filesystem>
#include <system_error>

namespace kolok::ndx {

std::string generationText(std::uint32_t generation) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[generation % 36]);
        generation /= 36;
    } while (generation != 0);
    while (out.size() < 3)
        out.insert(out.begin(), '0');
    return out;
}

std::optional<std::uint32_t> parseGeneration(std::string_view extension) {
    if (extension.empty() || extension.size() > 6) return std::nullopt; // 36^6 fits 32 bits
    std::uint32_t value = 0;
    for (char c : extension) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 36 + static_cast<std::uint32_t>(d);
    }
    return value;
}

std::string indexFileName(std::uint32_t generation) {
    return std::string(kIndexPrefix) + generationText(generation);
}

std::string pathIn(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::vector<GenerationFile> listIndexFiles(const std::string& directory) {
    std::vector<GenerationFile> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory.empty() ? "." : directory, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= kIndexPrefix.size() ||
            name.compare(0, kIndexPrefix.size(), kIndexPrefix))
            continue;
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        out.push_back({pathIn(directory, name),
                       parseGeneration(std::string_view(name).substr(kIndexPrefix.size()))});
    }
    return out;
}

} // namespace kolok::ndx
