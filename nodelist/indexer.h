// The nodelist indexer: reads nodelists and point lists into address entries, sorts them and
// writes the next index generation (see nodelist/index_format.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace kolok::ndx {

// One nodelist line that defines an address (12 bytes).
struct IndexEntry {
    std::int16_t zone, net, node, point;
    std::uint32_t location; // nodelist number × 2^24 + byte offset of the line
};
static_assert(sizeof(IndexEntry) == 12);

// Sorts by zone, net, node, point (signed 16-bit order); equal addresses keep their order.
void sortEntries(std::vector<IndexEntry>& entries);

// The same sort for entries read in two parts: in order, the entries that kept the address
// order of reading (each not below the one kept before it), and in displaced, those that broke
// it, each in its order of reading. entries becomes the sorted whole; displaced is used up.
void mergeDisplaced(std::vector<IndexEntry>& entries, std::vector<IndexEntry>& displaced);

// The sort key: zone, net, node, point in signed 16-bit order.
inline std::uint64_t entryKey(const IndexEntry& e) {
    auto u = [](std::int16_t v) { return std::uint64_t(static_cast<std::uint16_t>(v) ^ 0x8000u); };
    return (u(e.zone) << 48) | (u(e.net) << 32) | (u(e.node) << 16) | u(e.point);
}

// At most this many entries can be read: each comes from a line of at least 4 bytes (",1,"
// and its end) in the first 16 MB of one of at most 255 nodelists.
inline constexpr std::uint64_t kMaxEntries = 255 * ((std::uint64_t{1} << 24) / 4 + 1);
static_assert(kMaxEntries <= UINT32_MAX);

struct IndexerOptions {
    std::set<int> excludedZones;        // -x
    std::size_t capacity = 65535;       // -m: entries the array holds
    bool quiet = false;                 // -q: no progress lines
    std::vector<std::string> nodelists; // as given on the command line
    std::string directory;              // where the index is written; empty: current directory
};

inline constexpr const char* kIndexerUsageText =
    "Usage: klk!ndl [-xzone1,zone2,... -mNodes -q] <ndl-1> [<ndl-2> ...]\n";

// Reads the command line (without the program name). False: print the usage text.
bool parseIndexerArgs(const std::vector<std::string>& args, IndexerOptions& options);

// A name without an extension stands for the newest nodelist of that name: the file name.N
// (name compared without regard to case) with the largest all-digit extension N, under its own
// name. Without such files: name.0 when other name.* files exist, else the name as given.
std::string resolveNodelistName(const std::string& name);

// Exit statuses of a run.
enum IndexerStatus {
    kIndexerOk = 0,
    kIndexerUsageError = 1,
    kIndexerNoMemory = 2,
    kIndexerWriteFailed = 3,
    kIndexerUnreadable = 4 // a nodelist cannot be read: no index is written
};

class NodelistIndexer {
  public:
    // Progress and messages go to out, the system's error reports to err.
    NodelistIndexer(IndexerOptions options, std::FILE* out, std::FILE* err);
    int run();

    // Results of the run.
    const std::string& indexPath() const { return indexPath_; }
    const std::vector<std::string>& resolvedNames() const { return names_; }
    std::uint64_t linesRead() const { return lines_; }
    std::uint64_t linesBeyondOffsetLimit() const { return beyondLimit_; }

  private:
    // False when the nodelist cannot be opened or read (reported).
    bool readNodelist(std::uint32_t number);
    void progressLine();
    void clearProgress();
    // Adds an entry (key: its sort key) that the line loop does not add itself.
    [[gnu::noinline]] void addEntry(const IndexEntry& e, std::uint64_t key, std::uint64_t offset,
                                    const std::string& name);
    // Reports why the entry of a line cannot be added (the array is full, or the line lies
    // beyond what a location holds).
    void refuseEntry(std::uint64_t offset, const std::string& name);
    std::uint32_t nextGeneration();
    struct TableRecord {
        std::int16_t number;
        std::uint32_t offset;
    };
    // The file's layout from the sorted entries: each zone's net table offset, the entries of
    // each net (before the block's limit), the size.
    struct Layout {
        std::vector<TableRecord> zones;
        std::vector<std::uint32_t> netSizes;
        std::size_t maxNets = 0; // nets of the largest zone
        std::uint64_t size = 0;
        std::uint64_t nodes = 0, points = 0;
    };
    void sortDisplaced(); // sorts the displaced entries (or all, when many are displaced)
    Layout layOut() const;
    class EntryWalk;
    // Bytes written, 0 on failure.
    std::uint64_t writeIndex(const Layout& layout);
    bool writeImage(int fd, const Layout& layout, std::vector<TableRecord>& netTable, int& error);

    IndexerOptions options_;
    std::FILE* out_;
    std::FILE* err_;
    std::vector<std::string> names_;
    // The entries that keep the address order as they are read (each not below the one kept
    // before it) are kept as the node records the index holds (point, node, location as one
    // little-endian number), with a run of records per net; the others are set apart
    // (see mergeDisplaced) and merged in as the index is written.
    struct NetRun {
        std::int16_t zone, net;
        std::uint32_t first; // index of the net's first record (see kMaxEntries)
    };
    std::vector<std::uint64_t> records_;
    std::vector<NetRun> runs_;
    std::vector<IndexEntry> displaced_;
    std::uint64_t lastKey_ = 0;             // key of the last entry kept in order
    std::uint64_t lastNetKey_ = UINT64_MAX; // its zone and net (upper half of the key); none yet
    std::size_t prefaulted_ = 0;            // records_ has its pages set up this far
    void prefaultRecords();
    std::size_t entryCount() const { return records_.size() + displaced_.size(); }
    std::string indexPath_;
    bool writeFailed_ = false;

    // Reading state.
    bool full_ = false, warnedLimit_ = false;
    std::uint64_t lines_ = 0, regions_ = 0, beyondLimit_ = 0, blockDropped_ = 0;
    int lastPercent_ = -1, lastZone_ = -1, lastRegion_ = -1, lastNet_ = -1;
    std::uint64_t nextPercentAt_ = 0; // first offset of the next percent of the file
    int zone_ = 0, net_ = 0, node_ = 0, point_ = 0, region_ = 0;
    bool bossList_ = false; // after a Boss line: node lines are points of the boss
    std::uint64_t fileLength_ = 0, lineOffset_ = 0;
};

} // namespace kolok::ndx
