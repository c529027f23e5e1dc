// The outbound queue: the systems that have something waiting, rebuilt from the file system by
// the scanner (node boxes, outbound tree, file boxes), with sizes by flavour and kind, call
// attempt counters kept in ".try" files, the call permission lists and the call decision.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "mailflow/node_config.h"
#include "mailflow/outbound.h"
#include "ui/queue_view.h"

namespace kolok {

// One entry of the Allowed or Exept list of the Calls section.
struct CallRule {
    enum Type { Unknown = 0, Address = 1, Flag = 2 };
    int type = Unknown;
    // Matches the address text (Address) or one flag (Flag).
    std::function<bool(const std::string&)> match;

    // A rule matching with the regular expression of a Calls entry; null match (never
    // matches) when the expression does not compile (the reader has reported it).
    static CallRule fromPattern(int type, const std::string& pattern);
};

struct CallRules {
    std::vector<CallRule> allowed, exept;
};

// The ".try" record: connects, failures, last result (at most 255 bytes).
struct TryRecord {
    std::uint16_t connects = 0, failures = 0;
    std::string lastResult;
};
// Parses the bytes of a ".try" file; false when they are short.
bool parseTry(const std::string& bytes, TryRecord& record);
std::string formatTry(const TryRecord& record);

// Bytes waiting for an entry by flavour and kind, and the poll mark.
struct QueueSizes {
    std::int64_t holdMail = 0, crashMail = 0, normalMail = 0;
    std::int64_t holdXMail = 0, crashXMail = 0, normalXMail = 0;
    std::int64_t holdFiles = 0, crashFiles = 0, normalFiles = 0;
    std::int64_t request = 0;
    int poll = 0; // 0 none, 3 empty crash list, 2 empty normal list

    std::int64_t holdTotal() const { return holdMail + holdXMail + holdFiles; }
    std::int64_t crashTotal() const { return crashMail + crashXMail + crashFiles; }
    std::int64_t normalTotal() const { return normalMail + normalXMail + normalFiles; }
    std::int64_t mailTotal() const { return holdMail + crashMail + normalMail; }
    void clearSizes() { *this = QueueSizes{}; }
    bool isEmpty() const;
    // The flavour the sizes give a node of this mode: 1 hold, 2 normal, 3 crash.
    int flavourFor(int mode) const;
};

class QueueEntry : public NodeConfig, public QueueSizes {
  public:
    QueueEntry(const NodeConfig& config) : NodeConfig(config) {}

    int displayRow = 0;
    bool enabled = true;
    std::uint16_t connects = 0, failures = 0;
    std::string lastResult;

    int effectiveFlavour() const { return flavourFor(mode); }
    bool triesExhausted() const;
    bool shouldCall(std::time_t now) const;
    // The queue window's line: 78 characters (CP866), without the cursor mark.
    std::string line(std::time_t now) const;
    QueueView::Colour colour() const;

    int isA() const override { return 259; }
    const char* nameOf() const override { return "QueueEntry"; }
    void printOn(std::ostream& out) const override;
};

class Queue {
  public:
    Queue(Outbound& outbound, const NodePolicy& policy, const SystemTable& systems, CallRules rules,
          Log& log, QueueView& view);

    // Rebuilds the queue from the file system.
    void rescan();
    // An entry for an address: the configured system's copy or an ad hoc configuration, with
    // its ".try" record and enable state read. Not scanned, not added.
    QueueEntry makeEntry(const FIDOAddress& address) const;
    // Recomputes the sizes of one entry; with the pop-up shown while it runs.
    void scanEntry(QueueEntry& entry, bool popup);
    void readTry(QueueEntry& entry);
    // After a dial: result text (a leading "Connect " is dropped), connected or not.
    void recordAttempt(QueueEntry& entry, const std::string& result, bool connected);

    // Adds in address order (sets crash pending for a crash entry); false when an equal entry
    // is queued already.
    bool add(QueueEntry entry);
    void remove(std::size_t index);
    void findCrashPending();
    void advance();
    // Moves the cursor by delta entries within the queue (no wrap) and scrolls the view to it.
    void moveCursor(int delta);
    // The entry to call now (crash entries first when one is callable), moving the cursor
    // there; null when none may be called.
    QueueEntry* nextToCall();

    void drawQueue();
    // Browsing the window: one line up or down and redraw; false at either end (the caller
    // beeps). endBrowse puts the view back on the cursor.
    bool browsable() const { return static_cast<int>(slots_.size()) > view_.queueHeight(); }
    bool scrollUp();
    bool scrollDown();
    void endBrowse();
    void drawEntry(const QueueEntry& entry, int row);

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    // The entry at an index, made from what the queue keeps of it. The reference stays valid
    // until the entry leaves the queue or the next rescan; changes through readTry,
    // recordAttempt and scanEntry are kept by the queue.
    QueueEntry& operator[](std::size_t i) { return entryAt(i); }
    const QueueEntry& operator[](std::size_t i) const { return entryAt(i); }
    QueueEntry* find(const FIDOAddress& a);
    int cursor() const { return cursor_; }
    int top() const { return top_; }
    bool crashPending() const { return crashPending_; }

  private:
    struct ScanCache;
    // What the call decision looks at besides the sizes, shared by entries that answer alike:
    // a configured (or added) system's configuration, or, for an address known only from the
    // nodelist, the working hours its flags give.
    struct Profile {
        const NodeConfig* config = nullptr;
        std::shared_ptr<const NodeConfig> owned; // an added entry's own configuration
        Window time;
        bool valid = false;
    };
    // One queued entry as the queue keeps it.
    struct Slot {
        std::uint16_t zone = 0, net = 0, node = 0, point = 0;
        QueueSizes sizes;
        std::uint32_t profile = 0, result = 0; // indices into profiles_ and results_
        std::uint16_t connects = 0, failures = 0;
        std::uint8_t mode = 0, ipChoice = 0, displayRow = 0;
        bool enabled = false, hasPhone = false, listedCallable = false;
    };
    struct SlotView;
    SlotView view(const Slot& s) const;

    // base: the entry's outbound base name (none without one).
    void scanWith(QueueEntry& entry, ScanCache* cache, const std::optional<std::string>& base);
    void addFrom(const FIDOAddress& address, ScanCache& cache);
    QueueEntry configFor(const FIDOAddress& address) const;
    // cache, when given, opens the file relative to its open directories.
    void readTryAt(QueueEntry& entry, const std::string* path, const ScanCache* cache) const;
    bool enabledFor(const QueueEntry& entry) const;
    void adjustTop();
    std::size_t lowerBound(const FIDOAddress& a) const;

    std::uint32_t profileFor(const QueueEntry& e, const NodeConfig* configured);
    std::uint32_t resultIndex(const std::string& text);
    Slot pack(const QueueEntry& e, std::uint32_t profile);
    // The queue fields of a slot into an entry made for it, and back.
    void fill(QueueEntry& e, const Slot& s) const;
    void keep(const QueueEntry& e, Slot& s);
    // The slot of an entry handed out by the queue; null for any other entry.
    Slot* slotOf(const QueueEntry& e);
    QueueEntry& entryAt(std::size_t i) const;
    void clearEntries();

    Outbound& outbound_;
    const NodePolicy& policy_;
    const SystemTable& systems_;
    CallRules rules_;
    Log& log_;
    QueueView& view_;
    std::vector<Slot> slots_; // in address order
    std::vector<Profile> profiles_;
    std::unordered_map<const NodeConfig*, std::uint32_t> configProfiles_;
    std::unordered_map<std::string, std::uint32_t> flagProfiles_;
    // Last results: few different texts among many entries.
    std::vector<std::string> results_;
    std::unordered_map<std::string, std::uint32_t> resultIndices_;
    // The entries handed out, by address key.
    mutable std::unordered_map<std::uint64_t, std::unique_ptr<QueueEntry>> live_;
    int cursor_ = -1;
    int top_ = 0;
    bool crashPending_ = false;
};

} // namespace kolok
