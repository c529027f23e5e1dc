// The mailer's nodelist lookup: finds an address's line through the newest index generation
// written by the indexer, reads the line from the nodelist itself and keeps the result in a
// small cache with least-recently-used replacement (negative entries included).
//
// The index file stays open with a shared lock for the life of the object, so that the
// indexer keeps this generation while it is in use. After a read error or a damaged record the
// index is closed for good and every further address counts as not listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/log.h"
#include "core/object.h"
#include "nodelist/cache_item.h"
#include "platform/unique_fd.h"

namespace kolok {

struct NodelistIndexOptions {
    // Directory holding the index generations ("KolokNdl.xxx"); empty: the current directory.
    std::string indexDirectory;
    // Directory against which relative nodelist names of the index are resolved; empty: the
    // current directory.
    std::string nodelistDirectory;
    // Number of cache slots (the mailer uses 50).
    std::size_t cacheSize = 50;
    // Seconds for the items' last-used time; empty: the wall clock.
    std::function<std::uint32_t()> clock;
};

class NodelistIndex : public Object {
  public:
    // Opens the newest index generation (never fails: without an index every lookup gives
    // none). Messages go to the log, or to standard output while log is null.
    NodelistIndex(NodelistIndexOptions options, Log* log);
    ~NodelistIndex() override;
    NodelistIndex(const NodelistIndex&) = delete;
    NodelistIndex& operator=(const NodelistIndex&) = delete;

    // The cached item of an address that has a nodelist line, or null. The item belongs to the
    // cache and is valid until the next lookup; callers that keep it copy it.
    const CacheItem* lookup(std::int16_t zone, std::int16_t net, std::int16_t node,
                            std::int16_t point);
    const CacheItem* lookup(const FIDOAddress& address);

    bool isOpen() const { return fd_.valid(); }                 // the index file is usable
    const std::string& indexName() const { return indexName_; } // generation in use (path)
    const std::vector<std::string>& nodelistNames() const { return nodelistNames_; }

    // Percentage of cache slots holding an item whose zone is not 0.
    int cacheFill() const;
    // Hits × 100 / lookups, or 100 before the first lookup.
    int cacheHits() const;
    std::int32_t hits() const { return hits_; }
    std::int32_t lookups() const { return lookups_; }
    const std::vector<CacheItem>& cache() const { return cache_; }

    // The cache items for the diagnostic dump, one a line: slot number (from 1), "> ", item.
    void printCache(std::ostream& out) const;

    int isA() const override { return 271; }
    const char* nameOf() const override { return "NodelistIndex"; }
    void printOn(std::ostream& out) const override;

  private:
    struct ZoneRecord {
        std::int16_t zone;
        std::uint32_t offset;
    };
    struct NetRecord {
        std::int16_t net;
        std::uint32_t offset;
    };
    struct NodeRecord {
        std::uint32_t key; // node × 65536 + point
        std::uint32_t location;
    };

    void open();
    bool readAt(std::uint64_t offset, void* buffer, std::size_t size);
    // The records of a table that starts with its u16 count at offset; none after a short
    // read (reported, the index closed).
    std::optional<std::vector<unsigned char>> readTable(std::uint64_t offset,
                                                        std::size_t recordSize);
    void closeIndex();
    void readError();
    std::optional<std::string> findLine(std::int16_t zone, std::int16_t net, std::int16_t node,
                                        std::int16_t point);
    std::optional<std::string> readNodelistLine(const std::string& name, std::uint32_t offset);
    CacheItem& replacementSlot();
    std::uint32_t now() const;
    void message(const std::string& text);

    NodelistIndexOptions options_;
    Log* log_;
    UniqueFd fd_;
    std::string indexName_;
    std::vector<std::string> nodelistNames_;
    std::vector<ZoneRecord> zones_;
    std::vector<NetRecord> nets_;
    std::vector<NodeRecord> nodes_;
    std::optional<std::int16_t> cachedZone_, cachedNet_;
    std::vector<CacheItem> cache_;
    std::vector<std::uint64_t> lastUse_; // use order of the slots (higher: used later)
    std::uint64_t useCounter_ = 0;
    std::int32_t hits_ = 0, lookups_ = 0;
};

} // namespace kolok
