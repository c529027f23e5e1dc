#include "transfer/receive_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_kind.h"
#include "core/helpers.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

bool unsafeChar(unsigned char c) {
    if (c < 0x20 || c == 0x7F || c == 0xFF) return true;
    return std::strchr(" \"$&'()*;<>?[\\]`{|}~!:/", c) != nullptr;
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

} // namespace

std::string safeReceivedName(const std::string& sent) {
    std::string name = sent;
    std::size_t cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::size_t nul = name.find('\0');
    if (nul != std::string::npos) name.resize(nul);
    if (name.empty() || name == "." || name == "..") return {};
    for (char& c : name)
        if (unsafeChar(static_cast<unsigned char>(c))) c = '_';
    if (name[0] == '.' || name[0] == '-') name[0] = '_';
    if (name.size() > kMaxReceivedName) {
        std::size_t dot = name.rfind('.');
        std::string ext =
            dot != std::string::npos && name.size() - dot <= 8 ? name.substr(dot) : "";
        name = name.substr(0, kMaxReceivedName - ext.size()) + ext;
    }
    return name;
}

std::string printableName(const std::string& sent) {
    std::string out;
    for (unsigned char c : sent) {
        if (out.size() >= 80) {
            out += "...";
            break;
        }
        if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string dirOf(const std::string& path) {
    std::size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string fileOf(const std::string& path) {
    std::size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string existingIgnoreCase(const std::string& path) {
    if (exists(path)) return path;
    std::string dir = dirOf(path);
    std::string file = fileOf(path);
    const UniqueDir d(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return {};
    std::string found;
    while (dirent* e = ::readdir(d.get())) {
        if (::strcasecmp(e->d_name, file.c_str()) == 0) {
            found = dir + e->d_name;
            break;
        }
    }
    return found;
}

std::string duplicateName(const std::string& path, std::uint32_t now) {
    if (existingIgnoreCase(path).empty()) return path;
    std::string dir = dirOf(path);
    std::string name = fileOf(path);
    if (tossedByExtension(name)) {
        const std::string ext = name.substr(name.size() - 4);
        const bool upperCase = ext.find_first_of("PKTIC") != std::string::npos;
        for (std::uint32_t n = now;; ++n) {
            char base[16];
            std::snprintf(base, sizeof base, upperCase ? "%08X" : "%08x", static_cast<unsigned>(n));
            std::string candidate = dir + base + ext;
            if (existingIgnoreCase(candidate).empty() || n + 1 == now) return candidate;
        }
    }
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t dot = name.rfind('.');
    std::size_t first = dot == std::string::npos ? 0 : dot + 1;
    const std::string start = name;
    for (;;) {
        for (std::size_t i = name.size(); i-- > first;) {
            char& c = name[i];
            if (c >= '0' && c <= '8') {
                ++c;
                break;
            }
            if (c == '9') {
                c = 'A';
                break;
            }
            if (c >= 'A' && c <= 'Y') {
                ++c;
                break;
            }
            if (c == 'Z' || c == 'z') {
                c = '0';
                continue; // carry
            }
            ++c;
            break;
        }
        if (name == start) break;
        if (existingIgnoreCase(dir + name).empty()) break;
    }
    std::string result = dir + name;
    capitalize(result);
    return result;
}

} // namespace kolok
