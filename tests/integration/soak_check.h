// What the soak tests queue and what they check at the end: files of random contents listed in a
// file list (plain, "#" and "^" lines), their arrival exactly once and byte-identical at the other
// side, their sources kept, emptied or gone as their lines said, and an outbound that holds
// nothing more to send and no busy flag; the descriptor count and resident size of a running
// program.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kolok::test::soak {

namespace fs = std::filesystem;

struct Queued {
    std::string content;
    char mark; // ' ' plain, '#' emptied after sending, '^' deleted after sending
    std::string source;
};

// A count or seed from the environment; fallback when the variable is unset or empty.
inline int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files of a directory tree by name (several paths when the name occurs in subdirectories).
inline std::map<std::string, std::vector<std::string>> filesUnder(const fs::path& dir) {
    std::map<std::string, std::vector<std::string>> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) found[e.path().filename().string()].push_back(e.path().string());
    return found;
}

inline std::string randomBytes(std::mt19937& rng, std::size_t size) {
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Writes a file of random contents at path and its line (with a random mark) to the file list.
inline Queued queueFile(std::mt19937& rng, std::ostream& flo, const std::string& path,
                        std::size_t minSize, std::size_t maxSize) {
    fs::create_directories(fs::path(path).parent_path());
    Queued q{randomBytes(rng, minSize + rng() % (maxSize - minSize + 1)), ' ', path};
    std::ofstream(path, std::ios::binary) << q.content;
    const char marks[] = {' ', '#', '^'};
    q.mark = marks[rng() % 3];
    flo << (q.mark == ' ' ? "" : std::string(1, q.mark)) << path << "\r\n";
    return q;
}

// The source of a sent file as its line said: kept, emptied ("#") or deleted ("^").
inline void expectSourceAsMarked(const Queued& q) {
    if (q.mark == '^') {
        EXPECT_FALSE(fs::exists(q.source)) << q.source;
    }
    if (q.mark == '#') {
        EXPECT_EQ(fs::file_size(q.source), 0u) << q.source;
    }
    if (q.mark == ' ') {
        EXPECT_TRUE(readAll(q.source) == q.content) << "changed: " << q.source;
    }
}

// Every file of sent (by name) exactly once in inbound, byte-identical, and nothing else there.
inline void expectArrivedOnceByName(const std::map<std::string, Queued>& sent,
                                    const std::string& inbound) {
    auto found = filesUnder(inbound);
    for (const auto& [name, q] : sent) {
        SCOPED_TRACE(name);
        ASSERT_EQ(found[name].size(), 1u) << "in " << inbound;
        EXPECT_TRUE(readAll(found[name][0]) == q.content) << "differs: " << found[name][0];
        expectSourceAsMarked(q);
    }
    for (const auto& [name, paths] : found)
        EXPECT_TRUE(sent.count(name)) << "unexpected " << paths[0];
}

// Every content of sent exactly once among the files under the inbound directories, whatever
// the name it arrived under (packets get a new name when they are sent), and nothing else
// there. The sources are checked as their lines said unless checkSources is false.
inline void expectArrivedOnceByContent(const std::vector<Queued>& sent,
                                       const std::vector<std::string>& inbounds,
                                       bool checkSources = true) {
    // Files by a hash of their contents; a match is then compared byte by byte.
    std::multimap<std::size_t, std::string> byHash;
    for (const std::string& dir : inbounds)
        for (const auto& [name, paths] : filesUnder(dir))
            for (const std::string& p : paths)
                byHash.emplace(std::hash<std::string>{}(readAll(p)), p);
    std::set<std::string> matched;
    for (const Queued& q : sent) {
        std::vector<std::string> copies;
        const auto [from, to] = byHash.equal_range(std::hash<std::string>{}(q.content));
        for (auto it = from; it != to; ++it)
            if (readAll(it->second) == q.content) copies.push_back(it->second);
        matched.insert(copies.begin(), copies.end());
        EXPECT_EQ(copies.size(), 1u)
            << q.source << " (" << q.content.size() << " bytes) arrived " << copies.size()
            << " times" << (copies.size() > 1 ? ", first as " + copies[0] : std::string());
        if (checkSources) expectSourceAsMarked(q);
    }
    for (const auto& [hash, path] : byHash)
        if (!matched.count(path))
            ADD_FAILURE() << "unexpected " << path << " (" << fs::file_size(path) << " bytes)";
}

// An outbound with nothing left to send (file lists and packets absent or empty) and no busy
// flag.
inline void expectOutboundDrained(const std::string& out) {
    for (const auto& [name, paths] : filesUnder(out)) {
        const std::string ext = fs::path(name).extension().string();
        EXPECT_NE(ext, ".bsy") << paths[0];
        if (ext == ".flo" || ext == ".clo" || ext == ".out") {
            EXPECT_EQ(fs::file_size(paths[0]), 0u) << paths[0];
        }
    }
}

// The resident size of a process in kB; -1 when it is gone.
inline long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word)
        if (word == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
    return -1;
}

// The open descriptors of a process; -1 when it is gone.
inline int descriptors(int pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// How much a program's resident size may grow after its warm-up. Under AddressSanitizer freed
// memory sits in its quarantine, so the resident size grows with every allocation and says
// nothing about leaks; the descriptor count still counts.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kRssSlackKb = 64 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr long kRssSlackKb = 64 * 1024;
#else
inline constexpr long kRssSlackKb = 1024;
#endif
#else
inline constexpr long kRssSlackKb = 1024;
#endif

} // namespace kolok::test::soak
