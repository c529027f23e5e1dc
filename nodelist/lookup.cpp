#include "nodelist/lookup.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nodelist/index_format.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/file_lock.h"

namespace kolok {

namespace {

// Longest nodelist line the lookup reads; the rest of a longer line is left out.
constexpr std::size_t kLookupLineLimit = 4096;
// The indexer locks each old generation exclusively for a moment while it removes it; an open
// that meets such a moment tries again.
constexpr int kOpenAttempts = 20;
constexpr std::uint64_t kOpenRetryMs = 25;

std::string formatText(const char* format, const char* arg) {
    char buffer[PATH_MAX + 256];
    std::snprintf(buffer, sizeof buffer, format, arg);
    return buffer;
}

} // namespace

NodelistIndex::NodelistIndex(NodelistIndexOptions options, Log* log)
    : options_(std::move(options)), log_(log) {
    cache_.resize(options_.cacheSize);
    lastUse_.assign(options_.cacheSize, 0);
    const std::uint32_t t = now();
    for (CacheItem& item : cache_)
        item.lastUsed = t;
    open();
}

NodelistIndex::~NodelistIndex() {
    closeIndex();
}

std::uint32_t NodelistIndex::now() const {
    if (options_.clock) return options_.clock();
    return static_cast<std::uint32_t>(std::time(nullptr));
}

void NodelistIndex::message(const std::string& text) {
    if (log_)
        logMessage(*log_, "%s", text.c_str());
    else
        printCp866(stdout, text + "\n");
}

void NodelistIndex::open() {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt) sleepMs(kOpenRetryMs);
        std::uint32_t newest = 0;
        for (const ndx::GenerationFile& f : ndx::listIndexFiles(options_.indexDirectory))
            if (f.generation && *f.generation > newest) newest = *f.generation;
        indexName_ = ndx::pathIn(options_.indexDirectory, ndx::indexFileName(newest));

        UniqueFd fd(::open(indexName_.c_str(), O_RDONLY | O_CLOEXEC));
        // A generation that went between the search and the open: search again.
        if (!fd && errno == ENOENT && newest != 0) continue;
        if (!fd) break;
        struct stat st {};
        // A generation removed between the search and the lock is not the newest any more.
        if (tryLockFile(fd.get(), FileLockMode::Shared) && ::fstat(fd.get(), &st) == 0 &&
            st.st_nlink > 0) {
            fd_ = std::move(fd);
            break;
        }
    }
    if (!fd_) {
        message(formatText(
            CP_FMT("ПРЕДУПРЕЖДЕНИЕ: Невозможно открыть индексы `%s'", indexName_.c_str())));
        return;
    }

    unsigned char b[6];
    std::uint64_t pos = 0;
    if (!readAt(pos, b, 2)) return readError();
    const std::size_t zoneCount = ndx::getU16(b);
    pos += 2;
    std::vector<unsigned char> table(zoneCount * ndx::kZoneRecordSize);
    if (!readAt(pos, table.data(), table.size())) return readError();
    pos += table.size();
    zones_.reserve(zoneCount);
    for (std::size_t i = 0; i < zoneCount; ++i) {
        const unsigned char* r = table.data() + i * ndx::kZoneRecordSize;
        zones_.push_back({static_cast<std::int16_t>(ndx::getU16(r)), ndx::getU32(r + 2)});
    }
    if (!readAt(pos, b, 1)) return readError();
    ++pos;
    const std::size_t nodelistCount = b[0];
    for (std::size_t i = 0; i < nodelistCount; ++i) {
        if (!readAt(pos, b, 1)) return readError();
        ++pos;
        std::string name(b[0], '\0');
        if (!readAt(pos, name.data(), name.size())) return readError();
        pos += name.size();
        nodelistNames_.push_back(std::move(name));
    }
}

bool NodelistIndex::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
    if (!fd_) return false;
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd_.get(), p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<unsigned char>> NodelistIndex::readTable(std::uint64_t offset,
                                                                   std::size_t recordSize) {
    unsigned char count[2];
    if (!readAt(offset, count, 2)) return readError(), std::nullopt;
    std::vector<unsigned char> t(ndx::getU16(count) * recordSize);
    if (!readAt(offset + 2, t.data(), t.size())) return readError(), std::nullopt;
    return t;
}

void NodelistIndex::closeIndex() {
    fd_.reset(); // also drops the shared lock
}

void NodelistIndex::readError() {
    message(formatText(CP_FMT("ПРЕДУПРЕЖДЕНИЕ: Ошибка чтения из `%s'", indexName_.c_str())));
    closeIndex();
}

const CacheItem* NodelistIndex::lookup(const FIDOAddress& a) {
    return lookup(static_cast<std::int16_t>(a.zone), static_cast<std::int16_t>(a.net),
                  static_cast<std::int16_t>(a.node), static_cast<std::int16_t>(a.point));
}

const CacheItem* NodelistIndex::lookup(std::int16_t zone, std::int16_t net, std::int16_t node,
                                       std::int16_t point) {
    ++lookups_;
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        CacheItem& item = cache_[i];
        if (!item.sameAddress(zone, net, node, point)) continue;
        ++hits_;
        item.lastUsed = now();
        lastUse_[i] = ++useCounter_;
        return item.listed() ? &item : nullptr;
    }

    std::optional<std::string> line;
    if (isOpen()) line = findLine(zone, net, node, point);
    CacheItem item =
        line ? CacheItem(zone, net, node, point, *line) : CacheItem(zone, net, node, point);
    item.lastUsed = now();
    if (cache_.empty()) { // no cache: keep the one item in a slot of its own
        cache_.resize(1);
        lastUse_.assign(1, 0);
    }
    CacheItem& slot = replacementSlot();
    lastUse_[static_cast<std::size_t>(&slot - cache_.data())] = ++useCounter_;
    slot = std::move(item);
    return slot.listed() ? &slot : nullptr;
}

CacheItem& NodelistIndex::replacementSlot() {
    // The slot used least recently; its last-used seconds decide first, the use order breaks
    // ties within one second (so that a burst of lookups does not reuse one slot).
    std::size_t best = 0;
    for (std::size_t i = 1; i < cache_.size(); ++i) {
        if (cache_[i].lastUsed < cache_[best].lastUsed ||
            (cache_[i].lastUsed == cache_[best].lastUsed && lastUse_[i] < lastUse_[best]))
            best = i;
    }
    return cache_[best];
}

std::optional<std::string> NodelistIndex::findLine(std::int16_t zone, std::int16_t net,
                                                   std::int16_t node, std::int16_t point) {
    if (!cachedZone_ || *cachedZone_ != zone) {
        const ZoneRecord* z = nullptr;
        for (const ZoneRecord& r : zones_)
            if (r.zone == zone) {
                z = &r;
                break;
            }
        if (!z) return std::nullopt;
        cachedZone_.reset();
        cachedNet_.reset();
        nets_.clear();
        nodes_.clear();
        const auto t = readTable(z->offset, ndx::kNetRecordSize);
        if (!t) return std::nullopt;
        for (std::size_t i = 0; i < t->size(); i += ndx::kNetRecordSize)
            nets_.push_back(
                {static_cast<std::int16_t>(ndx::getU16(&(*t)[i])), ndx::getU32(&(*t)[i + 2])});
        cachedZone_ = zone;
    }
    if (!cachedNet_ || *cachedNet_ != net) {
        const NetRecord* n = nullptr;
        for (const NetRecord& r : nets_)
            if (r.net == net) {
                n = &r;
                break;
            }
        if (!n) return std::nullopt;
        cachedNet_.reset();
        nodes_.clear();
        const auto t = readTable(n->offset, ndx::kNodeRecordSize);
        if (!t) return std::nullopt;
        for (std::size_t i = 0; i < t->size(); i += ndx::kNodeRecordSize) {
            const unsigned char* r = t->data() + i;
            nodes_.push_back(
                {(std::uint32_t{ndx::getU16(r + 2)} << 16) | ndx::getU16(r), ndx::getU32(r + 4)});
        }
        cachedNet_ = net;
    }
    const std::uint32_t key =
        (std::uint32_t{static_cast<std::uint16_t>(node)} << 16) | static_cast<std::uint16_t>(point);
    for (const NodeRecord& r : nodes_) {
        if (r.key != key) continue;
        const std::uint32_t list = ndx::locationNodelist(r.location);
        if (list >= nodelistNames_.size()) {
            message("ВНИМАНИЕ! Индексы разрушены"_cp);
            closeIndex();
            return std::nullopt;
        }
        return readNodelistLine(nodelistNames_[list], ndx::locationOffset(r.location));
    }
    return std::nullopt;
}

std::optional<std::string> NodelistIndex::readNodelistLine(const std::string& name,
                                                           std::uint32_t offset) {
    const std::string path = (!name.empty() && name.front() == '/')
                                 ? name
                                 : ndx::pathIn(options_.nodelistDirectory, name);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        message(formatText(CP_FMT("ВНИМАНИЕ! Нет доступа к `%s'", name.c_str())));
        return std::nullopt;
    }
    std::string line;
    char chunk[512];
    std::uint64_t pos = offset;
    bool end = false;
    while (!end && line.size() < kLookupLineLimit) {
        const ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pos += static_cast<std::uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            // A line end, or the end-of-file mark of a text file.
            if (chunk[i] == '\n' || chunk[i] == '\x1a' || line.size() >= kLookupLineLimit) {
                end = true;
                break;
            }
            line.push_back(chunk[i]);
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

int NodelistIndex::cacheFill() const {
    if (cache_.empty()) return 0;
    std::size_t used = 0;
    for (const CacheItem& item : cache_)
        if (item.zone != 0) ++used;
    return static_cast<int>(used * 100 / cache_.size());
}

int NodelistIndex::cacheHits() const {
    if (lookups_ == 0) return 100;
    return static_cast<int>(static_cast<std::int64_t>(hits_) * 100 / lookups_);
}

void NodelistIndex::printCache(std::ostream& out) const {
    for (std::size_t i = 0; i < cache_.size(); ++i)
        out << (i + 1) << "> " << cache_[i] << "\n";
}

void NodelistIndex::printOn(std::ostream& out) const {
    out << "{{Index:" << indexName_ << "}{" << (isOpen() ? "Open" : "Closed") << "}{Lists:";
    for (std::size_t i = 0; i < nodelistNames_.size(); ++i)
        out << (i ? "," : "") << nodelistNames_[i];
    out << "}{Hits:" << hits_ << "}{Lookups:" << lookups_ << "}}";
}

} // namespace kolok
