#include "nodelist/indexer.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/helpers.h"
#include "nodelist/index_format.h"
#include "nodelist/nodelist_reader.h"
#include "platform/cp866.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok::ndx {

namespace {

// An entry's node record as the index holds it (point, node, location, little-endian) in one
// number: its lowest byte is the record's first.
std::uint64_t nodeRecord(const IndexEntry& e) {
    return std::uint64_t{static_cast<std::uint16_t>(e.point)} |
           std::uint64_t{static_cast<std::uint16_t>(e.node)} << 16 |
           std::uint64_t{e.location} << 32;
}

// The low half of the sort key (node, point) from a node record.
std::uint64_t recordKey(std::uint64_t record) {
    return (record & 0xFFFFFFFFu) ^ 0x80008000u;
}

// The high half of the sort key (zone, net), shifted down.
std::uint64_t netKey(std::int16_t zone, std::int16_t net) {
    return entryKey(IndexEntry{zone, net, 0, 0, 0}) >> 32;
}

void putRecords(char* out, const std::uint64_t* records, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, records, count * sizeof *records);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            for (int b = 0; b < 8; ++b)
                *out++ = static_cast<char>((records[i] >> (8 * b)) & 0xFF);
    }
}

void systemError(std::FILE* err, const std::string& name, int error) {
    std::fprintf(err, "%s: %s\n", name.c_str(), std::strerror(error));
}

} // namespace

void sortEntries(std::vector<IndexEntry>& entries) {
    // Nodelists come nearly in address order (region lines stand between the nets). The entries
    // that keep the order stay in place; the few that break it are sorted apart and merged
    // back.
    std::vector<IndexEntry> displaced;
    std::size_t kept = 0;
    std::uint64_t lastKey = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t key = entryKey(entries[i]);
        if (kept > 0 && key < lastKey) {
            displaced.push_back(entries[i]);
        } else {
            if (kept != i) entries[kept] = entries[i];
            ++kept;
            lastKey = key;
        }
    }
    entries.resize(kept);
    mergeDisplaced(entries, displaced);
}

void mergeDisplaced(std::vector<IndexEntry>& entries, std::vector<IndexEntry>& displaced) {
    // Equal addresses keep their order of reading (the first nodelist first), as a stable sort
    // would give them: the lookup finds the first. Every kept entry with the address of a
    // displaced one was read before it (a kept entry read later is above it).
    if (displaced.empty()) return;
    auto less = [](const IndexEntry& a, const IndexEntry& b) { return entryKey(a) < entryKey(b); };
    const std::size_t kept = entries.size();
    entries.insert(entries.end(), displaced.begin(), displaced.end());
    if (displaced.size() > entries.size() / 4) { // far from sorted: sort all
        displaced.clear();
        std::stable_sort(entries.begin(), entries.end(), less);
        return;
    }
    std::stable_sort(displaced.begin(), displaced.end(), less);
    // Merged from the back into place: the kept entries above a displaced one move behind it in
    // one piece. On equal keys the displaced entry goes behind.
    std::size_t i = kept, k = entries.size();
    for (std::size_t j = displaced.size(); j > 0; --j) {
        const std::uint64_t key = entryKey(displaced[j - 1]);
        const auto first = std::upper_bound(
            entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i), key,
            [](std::uint64_t value, const IndexEntry& e) { return value < entryKey(e); });
        const auto p = static_cast<std::size_t>(first - entries.begin());
        std::move_backward(first, entries.begin() + static_cast<std::ptrdiff_t>(i),
                           entries.begin() + static_cast<std::ptrdiff_t>(k));
        k -= i - p;
        i = p;
        entries[--k] = displaced[j - 1];
    }
    displaced.clear();
}

bool parseIndexerArgs(const std::vector<std::string>& args, IndexerOptions& options) {
    std::size_t i = 0;
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        const std::string& a = args[i];
        if (a.size() < 2) return false;
        const std::string value = a.substr(2);
        switch (std::tolower(static_cast<unsigned char>(a[1]))) {
        case 'x': {
            // A later -x replaces an earlier one; items that are not numbers match no zone.
            options.excludedZones.clear();
            std::size_t pos = 0;
            while (pos <= value.size()) {
                std::size_t comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                const std::string item = value.substr(pos, comma - pos);
                if (!item.empty() && item.size() <= 5 &&
                    std::all_of(item.begin(), item.end(),
                                [](char c) { return c >= '0' && c <= '9'; }))
                    options.excludedZones.insert(std::stoi(item));
                pos = comma + 1;
            }
            break;
        }
        case 'm': {
            std::size_t n = 0, used = 0;
            for (; used < value.size() && value[used] >= '0' && value[used] <= '9'; ++used) {
                if (n > (SIZE_MAX - 9) / 10) return false;
                n = n * 10 + static_cast<std::size_t>(value[used] - '0');
            }
            if (used != value.size()) return false;
            options.capacity = n == 0 ? 65535 : n;
            break;
        }
        case 'q':
            options.quiet = true;
            break;
        default:
            return false;
        }
    }
    options.nodelists.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return !options.nodelists.empty();
}

std::string resolveNodelistName(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path p(name);
    const std::string base = p.filename().string();
    if (base.empty() || base.find('.') != std::string::npos) return name;
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    bool others = false, found = false;
    std::uint64_t best = 0;
    std::string bestName;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (f.size() <= base.size() + 1 || f[base.size()] != '.' ||
            !sameIgnoringCase(std::string_view(f).substr(0, base.size()), base))
            continue;
        others = true;
        const std::string ext = f.substr(base.size() + 1);
        if (ext.size() > 9 ||
            !std::all_of(ext.begin(), ext.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::uint64_t v = std::stoull(ext);
        if (!found || v > best) {
            found = true;
            best = v;
            bestName = f;
        }
    }
    // The file's own name keeps the zero-padded day numbers (NODELIST.003).
    if (found) return p.has_parent_path() ? (p.parent_path() / bestName).string() : bestName;
    if (others) return name + ".0";
    return name;
}

NodelistIndexer::NodelistIndexer(IndexerOptions options, std::FILE* out, std::FILE* err)
    : options_(std::move(options)), out_(out), err_(err) {}

void NodelistIndexer::clearProgress() {
    std::fprintf(out_, "\r%79c\r", ' ');
}

void NodelistIndexer::progressLine() {
    // The percentage is worked out again only once the offset reaches its next step.
    const int percent = fileLength_ ? static_cast<int>(lineOffset_ * 100 / fileLength_) : 0;
    nextPercentAt_ = fileLength_
                         ? ((static_cast<std::uint64_t>(percent) + 1) * fileLength_ + 99) / 100
                         : UINT64_MAX;
    if (percent == lastPercent_ && zone_ == lastZone_ && region_ == lastRegion_ && net_ == lastNet_)
        return;
    lastPercent_ = percent;
    lastZone_ = zone_;
    lastRegion_ = region_;
    lastNet_ = net_;
    // "%3d%% done. Zone %3d, region %4d, net %5d\r", put together by hand: it is written once
    // per net of the nodelist.
    char text[96];
    char* p = text;
    auto number = [&p](int v, int width) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int pad = width - n; pad > 0; --pad)
            *p++ = ' ';
        while (n > 0)
            *p++ = digits[--n];
    };
    auto put = [&p](std::string_view t) {
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    };
    if (percent < 0 || zone_ < 0 || region_ < 0 || net_ < 0) { // not met: numbers are unsigned
        std::fprintf(out_, "%3d%% done. Zone %3d, region %4d, net %5d\r", percent, zone_, region_,
                     net_);
        return;
    }
    number(percent, 3);
    put("% done. Zone ");
    number(zone_, 3);
    put(", region ");
    number(region_, 4);
    put(", net ");
    number(net_, 5);
    *p++ = '\r';
    std::fwrite(text, 1, static_cast<std::size_t>(p - text), out_);
}

void NodelistIndexer::addEntry(const IndexEntry& e, std::uint64_t key, std::uint64_t offset,
                               const std::string& name) {
    if (entryCount() < options_.capacity && offset < kOffsetLimit) {
        // Kept in place while the address order holds; the rest is merged in later.
        if (key >= lastKey_) {
            if (key >> 32 != lastNetKey_) {
                runs_.push_back({e.zone, e.net, static_cast<std::uint32_t>(records_.size())});
                lastNetKey_ = key >> 32;
            }
            if (records_.size() == prefaulted_) prefaultRecords();
            records_.push_back(nodeRecord(e));
            lastKey_ = key;
        } else {
            displaced_.push_back(e);
        }
        return;
    }
    refuseEntry(offset, name);
}

void NodelistIndexer::refuseEntry(std::uint64_t offset, const std::string& name) {
    if (entryCount() >= options_.capacity) {
        std::fprintf(out_, "* To many entry in nodelist(s), ignore rest.%20c\n", ' ');
        full_ = true;
        return;
    }
    // A location keeps 24 bits of the offset: a line further into the file cannot be indexed
    // (its location would name another line).
    if (offset >= kOffsetLimit) {
        if (!warnedLimit_)
            std::fprintf(out_, "* %s: lines beyond 16 MB cannot be indexed, ignored.%20c\n",
                         name.c_str(), ' ');
        warnedLimit_ = true;
        ++beyondLimit_;
    }
}

void NodelistIndexer::prefaultRecords() {
    // The array is reserved in full but its pages are new: the kernel sets each up on its
    // first touch, one fault at a time. Asking for the next stretch in one call costs less.
    constexpr std::size_t kStretch = std::size_t{1} << 18;
    const std::size_t capacity = records_.capacity();
    std::size_t next = std::min(capacity, prefaulted_ + kStretch / sizeof(std::uint64_t));
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(records_.data() + prefaulted_);
    const auto to = reinterpret_cast<std::uintptr_t>(records_.data() + next);
    const std::uintptr_t first = (from + page - 1) & ~(page - 1), last = to & ~(page - 1);
    if (last > first) // a kernel without it leaves the pages to the faults
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
    prefaulted_ = next;
}

namespace {

// A line that matters to the index or the messages, as the scan of a stretch of the nodelist
// finds it (8 bytes), with the count of the lines before it since the last one.
struct LineEvent {
    std::uint32_t offset; // from the start of the stretch
    std::uint16_t number;
    std::uint8_t kind;   // LineKind, kCut set for a line longer than the limit
    std::uint8_t before; // lines passed over before this one; kGap: a gap of kGap lines alone
    static constexpr std::uint8_t kCut = 0x80, kGap = 0xFF;
};

// The lines of one stretch of a nodelist (those that begin at an offset in [from, to)), taken
// apart; what they mean depends on the lines before, so they are put together in file order
// afterwards.
struct LineStretch {
    std::uint64_t from = 0, to = UINT64_MAX;
    std::unique_ptr<NodelistLineReader> reader;
    std::vector<LineEvent> events;
    std::vector<std::string> texts; // of the cut and illegal lines, in order
    std::vector<ParsedLine> bosses; // of the Boss lines, in order
    // The node lines right after each line that starts a run (one run each, in order), as long
    // as they come one line after another in ascending order within reach of a location: their
    // node records, ready to be kept as they are.
    struct Run {
        std::uint32_t first, count; // in records
    };
    std::vector<Run> runs;
    std::vector<std::uint64_t> records;
    std::uint32_t nodelist = 0; // number of the nodelist, for the records' locations
    std::uint64_t lines = 0;
    bool ended = false;  // the text ends in the stretch (the file's end, a Ctrl-Z, an error)
    bool failed = false; // a read failed (error: its errno)
    int error = 0;
    bool noMemory = false;
};

// The node lines after a node, host, region or zone line that came whole may follow it as a
// run.
bool startsRun(LineKind kind, bool cut) {
    return !cut && (kind == LineKind::Node || kind == LineKind::Host || kind == LineKind::Region ||
                    kind == LineKind::Zone);
}

void scanLines(LineStretch& out) {
    NodelistLine line;
    std::uint64_t passed = 0; // lines since the last event or run record
    NodelistLineReader& reader = *out.reader;
    LineStretch::Run* run = nullptr; // the run that may go on with the next line
    std::uint32_t lastKey = 0;       // the low half of the sort key of the run's last entry
    bool more;
    while ((more = reader.next(line))) {
        if (line.offset < out.from) continue; // the end of the stretch's first line
        if (line.offset >= out.to) break;     // the next stretch's first line
        ++out.lines;
        const ParsedLine p = parseNodelistLine(line.text);
        if (p.kind == LineKind::Empty && !line.cut) {
            ++passed;
            run = nullptr;
            continue;
        }
        if (run && p.kind == LineKind::Node && !line.cut && line.offset < kOffsetLimit) {
            const std::uint32_t key = (std::uint32_t{p.number} ^ 0x8000u) << 16 | 0x8000u;
            if (key >= lastKey) {
                out.records.push_back(std::uint64_t{p.number} << 16 |
                                      std::uint64_t{makeLocation(
                                          out.nodelist, static_cast<std::uint32_t>(line.offset))}
                                          << 32);
                ++run->count;
                lastKey = key;
                continue;
            }
        }
        run = nullptr;
        for (; passed >= LineEvent::kGap; passed -= LineEvent::kGap)
            out.events.push_back({0, 0, 0, LineEvent::kGap});
        // (A line more than 4 GB into a stretch lies beyond what a location holds in any case.)
        const std::uint64_t at = std::min<std::uint64_t>(line.offset - out.from, UINT32_MAX);
        out.events.push_back({static_cast<std::uint32_t>(at), p.number,
                              static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.kind) |
                                                        (line.cut ? LineEvent::kCut : 0)),
                              static_cast<std::uint8_t>(passed)});
        passed = 0;
        if (line.cut || p.kind == LineKind::Illegal) out.texts.emplace_back(line.text);
        if (p.kind == LineKind::Boss) out.bosses.push_back(p);
        if (startsRun(p.kind, line.cut)) {
            out.runs.push_back({static_cast<std::uint32_t>(out.records.size()), 0});
            run = &out.runs.back();
            // The low half of the line's sort key as a node (a net line: node 0), point 0.
            const std::uint32_t node = p.kind == LineKind::Node ? p.number : 0;
            lastKey = (node ^ 0x8000u) << 16 | 0x8000u;
        }
    }
    out.ended = !more;
    out.failed = reader.failed();
    out.error = reader.error();
}

// A file of this size or more is read in stretches, each on a thread of its own.
constexpr std::uint64_t kStretchBytes = std::uint64_t{1} << 21;

// Reads a nodelist and takes its lines apart: a large regular file in stretches read side by
// side, anything else from its start to its end.
// meanwhile: work for the calling thread while the stretches are read.
std::vector<LineStretch> scanNodelist(int fd, bool regular, std::uint64_t length,
                                      std::uint32_t nodelist,
                                      const std::function<void()>& meanwhile) {
    std::size_t count = 1;
    if (regular)
        count = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            length / kStretchBytes, 1,
            std::min(4u, std::max(1u, std::thread::hardware_concurrency()))));
    std::vector<LineStretch> stretches(count);
    for (std::size_t k = 0; k < count; ++k) {
        LineStretch& s = stretches[k];
        s.nodelist = nodelist;
        if (count == 1) {
            s.reader = std::make_unique<NodelistLineReader>([fd](char* b, std::size_t n) -> long {
                for (;;) {
                    const ssize_t r = ::read(fd, b, n);
                    if (r < 0 && errno == EINTR) continue;
                    return static_cast<long>(r);
                }
            });
            continue;
        }
        s.from = length / count * k;
        s.to = k + 1 < count ? length / count * (k + 1) : UINT64_MAX;
        // From the byte before the stretch: a line begins at from only when that byte ends one.
        // Beyond the stretch only its last line is read, in small pieces.
        const std::uint64_t first = s.from ? s.from - 1 : 0, to = s.to;
        s.reader = std::make_unique<NodelistLineReader>(
            [fd, at = first, to](char* b, std::size_t n) mutable -> long {
                if (at >= to)
                    n = std::min<std::size_t>(n, 4096);
                else
                    n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(n, std::max<std::uint64_t>(to - at, 4096)));
                const long r = readAt(fd, b, n, at);
                if (r > 0) at += static_cast<std::uint64_t>(r);
                return r;
            },
            first);
        // Room for what a stretch of a usual nodelist gives, taken here: the threads then do
        // not ask for more memory.
        const auto bytes =
            static_cast<std::size_t>((s.to == UINT64_MAX ? length - s.from : s.to - s.from));
        s.records.reserve(bytes / 48);
        s.events.reserve(bytes / 512);
        s.runs.reserve(bytes / 1024);
    }
    // The threads begin once all are started: one that ran at once could hold up the start of
    // the others on a busy machine.
    std::latch go(1);
    auto scan = [&stretches, &go](std::size_t k) {
        go.wait();
        try {
            scanLines(stretches[k]);
        } catch (const std::bad_alloc&) {
            stretches[k].noMemory = true;
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t k = 1; k < count; ++k)
        workers.emplace_back(scan, k);
    go.count_down();
    if (count == 1) {
        scan(0);
    } else {
        workers.emplace_back(scan, 0);
        meanwhile();
    }
    for (std::thread& t : workers)
        t.join();
    for (const LineStretch& s : stretches)
        if (s.noMemory) throw std::bad_alloc();
    return stretches;
}

} // namespace

bool NodelistIndexer::readNodelist(std::uint32_t number) {
    const std::string& name = names_[number];
    const UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        systemError(err_, name, errno);
        return false;
    }
    const int fd = file.get();
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    fileLength_ = stated ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::fprintf(out_, "Reading %s\n", name.c_str());

    // While the threads read, the pages for the entries of a usual nodelist (one in some 64
    // bytes) are set up.
    const std::size_t expected =
        std::min<std::uint64_t>(records_.size() + fileLength_ / 64, records_.capacity());
    std::vector<LineStretch> stretches =
        scanNodelist(fd, stated && S_ISREG(st.st_mode), fileLength_, number, [&] {
            while (prefaulted_ < expected)
                prefaultRecords();
        });
    bool failed = false;
    int error = 0;

    zone_ = net_ = node_ = point_ = region_ = 0;
    bossList_ = false;
    lastPercent_ = lastZone_ = lastRegion_ = lastNet_ = -1;
    nextPercentAt_ = 0;
    full_ = warnedLimit_ = false;
    const std::uint64_t beyondBefore = beyondLimit_;
    bool skipping = false;
    // One line that defines an address, or a message; text: of a cut or illegal line.
    auto take = [&](LineKind kind, std::uint16_t lineNumber, std::uint64_t offset, bool cut,
                    std::string_view text, const ParsedLine* boss) {
        lineOffset_ = offset;
        // Nodelist texts are CP866; they are shown in the terminal's character set.
        if (cut)
            std::fprintf(out_, "* Line longer than %zu characters, rest ignored:%30c\n%s\n",
                         kNodelistLineLimit, ' ', cp866ToTerminal(text).c_str());
        auto add = [&](int point) __attribute__((always_inline)) {
            if (skipping) return;
            const IndexEntry e{static_cast<std::int16_t>(zone_), static_cast<std::int16_t>(net_),
                               static_cast<std::int16_t>(node_), static_cast<std::int16_t>(point),
                               makeLocation(number, static_cast<std::uint32_t>(offset))};
            // Most entries follow the one before in the same net, with room in the array.
            const std::uint64_t key = entryKey(e);
            if (key >= lastKey_ && key >> 32 == lastNetKey_ && records_.size() < prefaulted_ &&
                entryCount() < options_.capacity && offset < kOffsetLimit) {
                records_.push_back(nodeRecord(e));
                lastKey_ = key;
                return;
            }
            addEntry(e, key, offset, name);
        };
        switch (kind) {
        case LineKind::Empty:
            return;
        case LineKind::Node:
            if (bossList_) { // a point list in the Boss format: ",1,..." is point 1 of the boss
                point_ = lineNumber;
                add(point_);
                break;
            }
            node_ = lineNumber;
            point_ = 0;
            add(0);
            break;
        case LineKind::Host:
            bossList_ = false;
            net_ = lineNumber;
            node_ = point_ = 0;
            add(0);
            break;
        case LineKind::Region:
            bossList_ = false;
            region_ = net_ = lineNumber;
            node_ = point_ = 0;
            if (!skipping) ++regions_;
            add(0);
            break;
        case LineKind::Zone:
            bossList_ = false;
            zone_ = net_ = lineNumber;
            node_ = point_ = 0;
            skipping = options_.excludedZones.count(zone_) != 0;
            add(0);
            break;
        case LineKind::Point:
            point_ = lineNumber;
            add(point_);
            break;
        case LineKind::Boss:
            zone_ = boss->zone;
            net_ = boss->net;
            node_ = boss->node;
            bossList_ = true;
            skipping = options_.excludedZones.count(zone_) != 0;
            break;
        case LineKind::Illegal:
            std::fprintf(out_, "* Illegal entry:%50c\n%s\n", ' ', cp866ToTerminal(text).c_str());
            return;
        }
        if (!options_.quiet && (lineOffset_ >= nextPercentAt_ || zone_ != lastZone_ ||
                                region_ != lastRegion_ || net_ != lastNet_))
            progressLine();
    };
    for (const LineStretch& stretch : stretches) {
        std::size_t text = 0, boss = 0, run = 0;
        std::uint64_t counted = 0; // lines of the stretch up to the last one taken
        for (const LineEvent& event : stretch.events) {
            if (full_) break;
            if (event.before == LineEvent::kGap) {
                counted += LineEvent::kGap;
                continue;
            }
            counted += event.before + std::uint64_t{1};
            const auto kind = static_cast<LineKind>(event.kind & ~LineEvent::kCut);
            const bool cut = (event.kind & LineEvent::kCut) != 0;
            std::string_view lineText;
            if (cut || kind == LineKind::Illegal) lineText = stretch.texts[text++];
            take(kind, event.number, stretch.from + event.offset, cut, lineText,
                 kind == LineKind::Boss ? &stretch.bosses[boss++] : nullptr);
            if (!startsRun(kind, cut)) continue;
            // The node lines after it: kept in one piece when nothing is to be done line by line
            // (they are nodes, the line's entry is the last kept, room enough, no progress line
            // due), else taken one by one.
            const LineStretch::Run r = stretch.runs[run++];
            if (r.count == 0) continue;
            const std::uint64_t* records = stretch.records.data() + r.first;
            const std::uint64_t lineKey = entryKey(
                IndexEntry{static_cast<std::int16_t>(zone_), static_cast<std::int16_t>(net_),
                           static_cast<std::int16_t>(node_), static_cast<std::int16_t>(point_), 0});
            const std::uint64_t netKey = lineKey & ~std::uint64_t{0xFFFFFFFF};
            const std::uint64_t lastOffset = (records[r.count - 1] >> 32) & (kOffsetLimit - 1);
            if (!full_ && !skipping && !bossList_ && point_ == 0 && lastKey_ == lineKey &&
                lastNetKey_ == lineKey >> 32 && entryCount() + r.count <= options_.capacity &&
                (options_.quiet || lastOffset < nextPercentAt_)) {
                while (prefaulted_ < records_.size() + r.count)
                    prefaultRecords();
                records_.insert(records_.end(), records, records + r.count);
                const std::uint64_t last = records[r.count - 1];
                node_ = static_cast<int>((last >> 16) & 0xFFFF);
                lastKey_ = netKey | recordKey(last);
                lineOffset_ = lastOffset;
                counted += r.count;
                continue;
            }
            for (std::uint32_t i = 0; i < r.count && !full_; ++i) {
                ++counted;
                take(LineKind::Node, static_cast<std::uint16_t>(records[i] >> 16),
                     (records[i] >> 32) & (kOffsetLimit - 1), false, {}, nullptr);
            }
        }
        // Reading stops with the line that found the array full.
        lines_ += full_ ? counted : stretch.lines;
        if (stretch.failed) {
            failed = true;
            error = stretch.error;
        }
        if (full_ || stretch.ended) break;
    }
    if (failed) systemError(err_, name, error);
    if (beyondLimit_ > beyondBefore)
        std::fprintf(out_, "* %llu lines of %s beyond 16 MB not indexed.%20c\n",
                     static_cast<unsigned long long>(beyondLimit_ - beyondBefore), name.c_str(),
                     ' ');
    return !failed;
}

std::uint32_t NodelistIndexer::nextGeneration() {
    // Old generations go, except those a mailer holds (it keeps a shared lock on its index).
    std::uint32_t highest = 0;
    for (const GenerationFile& f : listIndexFiles(options_.directory)) {
        bool removed = false;
        if (const UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
            if (tryLockFile(fd.get(), FileLockMode::Exclusive))
                removed = ::unlink(f.path.c_str()) == 0;
        }
        if (!removed && f.generation) highest = std::max(highest, *f.generation);
    }
    return highest + 1;
}

namespace {

// The index file's bytes, collected in blocks and written a block at a time. After a failed
// write the rest is only counted.
class BlockWriter {
  public:
    explicit BlockWriter(int fd) : fd_(fd), buffer_(kBlock) {}
    std::uint64_t offset() const { return written_ + used_; }
    int error() const { return error_; }

    // Space for n bytes (at most a block) at the current offset.
    char* room(std::size_t n) {
        if (kBlock - used_ < n) flush();
        char* p = buffer_.data() + used_;
        used_ += n;
        return p;
    }
    void u8(std::uint8_t v) { *room(1) = static_cast<char>(v); }
    void u16(std::uint16_t v) {
        char* p = room(2);
        p[0] = static_cast<char>(v & 0xFF);
        p[1] = static_cast<char>(v >> 8);
    }
    void u32(std::uint32_t v) {
        char* p = room(4);
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void bytes(std::string_view b) { std::memcpy(room(b.size()), b.data(), b.size()); }

    void flush() {
        std::size_t done = 0;
        while (error_ == 0 && done < used_) {
            const ssize_t w = ::write(fd_, buffer_.data() + done, used_ - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        written_ += used_;
        used_ = 0;
    }

    static constexpr std::size_t kBlock = std::size_t{1} << 17;

  private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

} // namespace

// The entries in address order: the kept records run by run, with the sorted displaced entries
// merged in as they come (on equal addresses the kept entry first: it was read first).
class NodelistIndexer::EntryWalk {
  public:
    explicit EntryWalk(const NodelistIndexer& owner)
        : records_(owner.records_), runs_(owner.runs_), displaced_(owner.displaced_) {
        startRun();
        if (!displaced_.empty()) displacedKey_ = entryKey(displaced_[0]);
    }

    // The key of the next entry (there must be one).
    std::uint64_t nextKey() const { return displacedNext() ? displacedKey_ : keptKey(k_); }

    // Takes the next count entries (of one net), their records put to out (nullptr: dropped).
    void take(char* out, std::size_t count) {
        while (count > 0) {
            if (displacedNext()) {
                const std::uint64_t record = nodeRecord(displaced_[d_]);
                if (out) {
                    putRecords(out, &record, 1);
                    out += kNodeRecordSize;
                }
                if (++d_ < displaced_.size()) displacedKey_ = entryKey(displaced_[d_]);
                --count;
                continue;
            }
            // Kept records of the run up to the next displaced entry.
            std::size_t m = std::min(count, runEnd_ - k_);
            if (d_ < displaced_.size() && keptKey(k_ + m - 1) > displacedKey_) {
                const auto first = records_.begin() + static_cast<std::ptrdiff_t>(k_);
                m = static_cast<std::size_t>(
                    std::upper_bound(first, first + static_cast<std::ptrdiff_t>(m), displacedKey_,
                                     [this](std::uint64_t key, std::uint64_t record) {
                                         return key < (runKey_ | recordKey(record));
                                     }) -
                    first);
            }
            if (out) {
                putRecords(out, records_.data() + k_, m);
                out += m * kNodeRecordSize;
            }
            k_ += m;
            count -= m;
            if (k_ == runEnd_) {
                ++r_;
                startRun();
            }
        }
    }

  private:
    bool displacedNext() const {
        return d_ < displaced_.size() && (k_ == records_.size() || displacedKey_ < keptKey(k_));
    }
    std::uint64_t keptKey(std::size_t k) const { return runKey_ | recordKey(records_[k]); }
    void startRun() {
        if (r_ >= runs_.size()) return;
        runKey_ = netKey(runs_[r_].zone, runs_[r_].net) << 32;
        runEnd_ = r_ + 1 < runs_.size() ? runs_[r_ + 1].first : records_.size();
    }

    const std::vector<std::uint64_t>& records_;
    const std::vector<NetRun>& runs_;
    const std::vector<IndexEntry>& displaced_;
    std::size_t k_ = 0, r_ = 0, d_ = 0, runEnd_ = 0;
    std::uint64_t runKey_ = 0, displacedKey_ = 0;
};

bool NodelistIndexer::writeImage(int fd, const Layout& layout, std::vector<TableRecord>& netTable,
                                 int& error) {
    BlockWriter w(fd);
    w.u16(static_cast<std::uint16_t>(layout.zones.size()));
    for (const TableRecord& z : layout.zones) {
        w.u16(static_cast<std::uint16_t>(z.number));
        w.u32(z.offset);
    }
    w.u8(static_cast<std::uint8_t>(names_.size()));
    for (const std::string& n : names_) {
        w.u8(static_cast<std::uint8_t>(n.size()));
        w.bytes(n);
    }

    int lastPercent = -1;
    std::size_t nextPercentAt = 0; // first entry of the next percent
    const std::size_t n = entryCount();
    EntryWalk walk(*this);
    std::size_t done = 0; // entries walked
    for (std::size_t j = 0; j < layout.netSizes.size(); ++j) {
        const std::uint64_t key = walk.nextKey();
        const auto zone = static_cast<std::int16_t>(static_cast<std::uint16_t>(key >> 48) ^ 0x8000);
        const auto net = static_cast<std::int16_t>(static_cast<std::uint16_t>(key >> 32) ^ 0x8000);
        const std::size_t size = layout.netSizes[j];
        // The record count is 16 bits.
        const std::size_t take = std::min(size, kMaxBlockRecords);
        netTable.push_back({net, static_cast<std::uint32_t>(w.offset())});
        w.u16(static_cast<std::uint16_t>(take));
        // The records go out in stretches that end where the next percentage is shown.
        const std::size_t stop = done + take;
        for (std::size_t k = done; k < stop;) {
            std::size_t stretch = std::min(stop - k, BlockWriter::kBlock / kNodeRecordSize);
            if (!options_.quiet) {
                if (k >= nextPercentAt) {
                    const int percent = static_cast<int>(k * 100 / n);
                    if (percent != lastPercent) std::fprintf(out_, "%3d%%\b\b\b\b", percent);
                    lastPercent = percent;
                    nextPercentAt = ((static_cast<std::size_t>(percent) + 1) * n + 99) / 100;
                }
                stretch = std::min(stretch, nextPercentAt - k);
            }
            walk.take(w.room(stretch * kNodeRecordSize), stretch);
            k += stretch;
        }
        if (take < size) {
            if (blockDropped_ == 0)
                std::fprintf(out_, "\r* Net %d:%d has more than %zu entries, ignore rest.%20c\n",
                             zone, net, kMaxBlockRecords, ' ');
            blockDropped_ += size - take;
            walk.take(nullptr, size - take);
        }
        done += size;
        const bool zoneEnds =
            j + 1 == layout.netSizes.size() || (walk.nextKey() >> 48) != (key >> 48);
        if (zoneEnds) { // the zone's net table after its last block
            w.u16(static_cast<std::uint16_t>(netTable.size()));
            for (const TableRecord& r : netTable) {
                w.u16(static_cast<std::uint16_t>(r.number));
                w.u32(r.offset);
            }
            netTable.clear();
        }
    }
    w.flush();
    error = w.error();
    return error == 0 && w.offset() == layout.size;
}

std::uint64_t NodelistIndexer::writeIndex(const Layout& layout) {
    std::vector<TableRecord> netTable;
    try {
        netTable.reserve(layout.maxNets);
    } catch (const std::bad_alloc&) {
        std::fprintf(out_, "* No memory for indexes constructing\n");
        return 0;
    }

    const std::uint32_t generation = nextGeneration();
    indexPath_ = pathIn(options_.directory, indexFileName(generation));
    // Written under a temporary name and renamed when complete: a mailer never finds a partial
    // generation under an index name.
    const std::string temporary = indexPath_ + ".tmp";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        systemError(err_, indexPath_, errno);
        writeFailed_ = true;
        return 0;
    }
    tryLockFile(fd.get(), FileLockMode::Exclusive);
    std::fprintf(out_, "Writting indexes to %s ", indexPath_.c_str());
    int error = 0;
    if (!writeImage(fd.get(), layout, netTable, error) && error == 0) error = EIO; // size mismatch
    std::fflush(out_);
    if (fd.reset() != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), indexPath_.c_str()) != 0) error = errno;
    if (error != 0) {
        std::fprintf(out_, "\r* Write to index file error\n");
        std::fflush(out_);
        systemError(err_, indexPath_, error);
        ::unlink(temporary.c_str());
        writeFailed_ = true;
        return 0;
    }
    return layout.size;
}

void NodelistIndexer::sortDisplaced() {
    const std::size_t total = entryCount();
    if (displaced_.size() <= total / 4) {
        // They are mostly in order already (the nets of one region after another).
        auto less = [](const IndexEntry& a, const IndexEntry& b) {
            return entryKey(a) < entryKey(b);
        };
        if (!std::is_sorted(displaced_.begin(), displaced_.end(), less))
            std::stable_sort(displaced_.begin(), displaced_.end(), less);
        return;
    }
    // Far from sorted: all entries sorted in one, then kept again in runs.
    std::vector<IndexEntry> all;
    all.reserve(total);
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const std::size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : records_.size();
        for (std::size_t k = runs_[r].first; k < end; ++k) {
            const std::uint64_t x = records_[k];
            all.push_back({runs_[r].zone, runs_[r].net, static_cast<std::int16_t>(x >> 16),
                           static_cast<std::int16_t>(x), static_cast<std::uint32_t>(x >> 32)});
        }
    }
    mergeDisplaced(all, displaced_);
    records_.clear();
    runs_.clear();
    for (const IndexEntry& e : all) {
        if (runs_.empty() || runs_.back().net != e.net || runs_.back().zone != e.zone)
            runs_.push_back({e.zone, e.net, static_cast<std::uint32_t>(records_.size())});
        records_.push_back(nodeRecord(e));
    }
}

NodelistIndexer::Layout NodelistIndexer::layOut() const {
    // Per net a node block (a record count and the records), after each zone's last block its
    // net table. The nets in address order: those of the runs (each net has one at most) and of
    // the sorted displaced entries, merged.
    Layout layout;
    for (const std::uint64_t x : records_)
        ++((x & 0xFFFF) == 0 ? layout.nodes : layout.points);
    for (const IndexEntry& e : displaced_)
        ++(e.point == 0 ? layout.nodes : layout.points);
    std::uint64_t body = 0; // bytes after the header
    std::size_t netsInZone = 0;
    auto closeZone = [&](std::uint64_t zoneKey) {
        const auto zone = static_cast<std::int16_t>(static_cast<std::uint16_t>(zoneKey) ^ 0x8000);
        layout.zones.push_back({zone, static_cast<std::uint32_t>(body)});
        body += 2 + kNetRecordSize * netsInZone;
        layout.maxNets = std::max(layout.maxNets, netsInZone);
        netsInZone = 0;
    };
    const std::size_t runs = runs_.size(), displaced = displaced_.size();
    const std::uint64_t none = UINT64_MAX;
    std::uint64_t zoneKey = none;
    for (std::size_t r = 0, d = 0; r < runs || d < displaced;) {
        const std::uint64_t runNet = r < runs ? netKey(runs_[r].zone, runs_[r].net) : none;
        const std::uint64_t displacedNet = d < displaced ? entryKey(displaced_[d]) >> 32 : none;
        const std::uint64_t net = std::min(runNet, displacedNet);
        std::size_t size = 0;
        if (runNet == net) {
            size += (r + 1 < runs ? runs_[r + 1].first : records_.size()) - runs_[r].first;
            ++r;
        }
        for (; d < displaced && entryKey(displaced_[d]) >> 32 == net; ++d)
            ++size;
        if (zoneKey != none && net >> 16 != zoneKey) closeZone(zoneKey);
        zoneKey = net >> 16;
        layout.netSizes.push_back(static_cast<std::uint32_t>(size));
        ++netsInZone;
        body += 2 + kNodeRecordSize * std::min(size, kMaxBlockRecords);
    }
    if (zoneKey != none) closeZone(zoneKey);
    std::uint64_t header = 2 + kZoneRecordSize * layout.zones.size() + 1;
    for (const std::string& name : names_)
        header += 1 + name.size();
    for (TableRecord& z : layout.zones)
        z.offset += static_cast<std::uint32_t>(header);
    layout.size = header + body;
    return layout;
}

int NodelistIndexer::run() {
    std::fprintf(out_, "\nKolok! Linux NodeList indexer. V1.1\n\n");
    for (const std::string& n : options_.nodelists)
        names_.push_back(resolveNodelistName(n));
    // The header holds the count and each name's length in one byte, a location the nodelist
    // number in eight bits.
    if (names_.size() > kMaxNodelists) {
        std::fprintf(out_, "* Too many nodelists: at most %zu can be indexed\n", kMaxNodelists);
        return kIndexerUsageError;
    }
    for (const std::string& n : names_)
        if (n.size() > kMaxNodelistName) {
            std::fprintf(out_, "* Nodelist name longer than %zu characters: %s\n", kMaxNodelistName,
                         n.c_str());
            return kIndexerUsageError;
        }
    try {
        records_.reserve(options_.capacity);
    } catch (const std::exception&) {
        std::fprintf(out_, "* No free memory for array of nodes\n");
        return kIndexerNoMemory;
    }
    std::fprintf(out_, "Memory for %lu entry allocated\n",
                 static_cast<unsigned long>(options_.capacity));
    const auto start = std::chrono::steady_clock::now();

    // An index built without one of its nodelists would replace a good one with less: a
    // nodelist that cannot be read leaves the existing generations as they are.
    bool unreadable = false;
    for (const std::string& n : names_) {
        const UniqueFd file(::open(n.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
            systemError(err_, n, !file ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno);
            unreadable = true;
        }
    }
    for (std::uint32_t i = 0; i < names_.size() && !unreadable; ++i) {
        unreadable = !readNodelist(i);
        clearProgress();
    }
    if (unreadable) {
        std::fprintf(out_, "* Nodelist cannot be read, index not written\n");
        std::fflush(out_);
        return kIndexerUnreadable;
    }

    std::fprintf(out_, "Sorting...");
    std::fflush(out_);
    try {
        sortDisplaced();
    } catch (const std::bad_alloc&) {
        std::fprintf(out_, "* No memory for indexes constructing\n");
        return kIndexerNoMemory;
    }
    clearProgress();

    std::fprintf(out_, "Build indexes...");
    std::fflush(out_);
    const Layout layout = layOut();
    const std::uint64_t zones = layout.zones.size(), nets = layout.netSizes.size();
    const std::uint64_t written = writeIndex(layout);
    clearProgress();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::fprintf(out_,
                 "Total %lu lines compiled from %02d:%02d, %lu bytes written.\n"
                 "Found %lu zones, %lu regions, %lu nets, %lu nodes, %lu points.\n",
                 static_cast<unsigned long>(lines_), static_cast<int>(seconds / 60),
                 static_cast<int>(seconds % 60), static_cast<unsigned long>(written),
                 static_cast<unsigned long>(zones), static_cast<unsigned long>(regions_),
                 static_cast<unsigned long>(nets), static_cast<unsigned long>(layout.nodes),
                 static_cast<unsigned long>(layout.points));
    if (beyondLimit_)
        std::fprintf(out_, "%lu lines beyond 16 MB of their nodelist not indexed.\n",
                     static_cast<unsigned long>(beyondLimit_));
    std::fflush(out_);
    return writeFailed_ ? kIndexerWriteFailed : kIndexerOk;
}

} // namespace kolok::ndx
