// The file request server: answers a request file received in a session with an answer list
// (the R list) and a reply netmail, within the limits of the limits base; can run on a thread
// of its own while the session sends other mail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "core/address.h"
#include "core/log.h"
#include "mailflow/freq_limits.h"
#include "mailflow/netmail_reply.h"
#include "mailflow/outbound.h"
#include "platform/sync.h"

namespace kolok {

// The remote of the session, as the session driver knows it after the handshake.
struct RequestRemote {
    FIDOAddress main;
    std::string sysop;
    bool protectedSession = false; // the session password matched
    bool listed = false;           // an address of the remote is in the nodelist
    std::uint32_t connectSpeed = 0;
    std::string connectText; // the modem's connect message
};

struct RequestOptions {
    int FREQ = 0; // 0 No, 1 Listed, 2 Protected, 4 Yes
    std::uint32_t SessionTime = 0, SessionSize = 0, DayTime = 0, DaySize = 0, WeekTime = 0,
                  WeekSize = 0, MonthTime = 0, MonthSize = 0;
    std::vector<Alias> aliases;
    std::vector<Alias> paths; // Path and Tree entries in order
    std::string BaseFile = "Kolok!.Frq";
    std::uint32_t MinBaud = 0;
    bool ASyncProcessor = true;
    std::function<std::time_t()> clock; // std::time when empty
};

RequestOptions requestOptions(const Settings& settings);

// Longest request line and received-files list line used.
inline constexpr std::size_t kRequestLineLimit = 260;
// Longest files.bbs line read.
inline constexpr std::size_t kFilesBbsLineLimit = 512;

// Reads one line of at most limit characters from the file; the rest of a longer line is
// dropped. False at the end of the file.
bool readLimitedLine(std::FILE* f, std::string& line, std::size_t limit);
// A request or list line cut at its first blank and its line end.
std::string requestName(std::string_view line);
// The last component of a requested or local name: after the last "/", "\" or ":".
std::string_view lastComponent(std::string_view name);
// DOS wildcard match without regard to case: "*" any run, "?" one character; a name without
// a dot matches as if it ended in one ("*.*" matches README).
bool wildcardMatch(std::string_view pattern, std::string_view name);
// The description of file `name` in the text of a files.bbs; none without a matching line.
std::optional<std::string> describeFromList(std::string_view filesBbs, std::string_view name);
// The description of a file from the files.bbs (in any case) of its directory.
std::string describeFile(const std::string& path);
// Every character below 32 or above 126 and "]", "}", "\" as "\" and two hex digits.
std::string emsiEscaped(std::string_view text);

class RequestServer {
  public:
    RequestServer(Log& log, const Outbound& outbound, const ReplyWriter& reply,
                  RequestOptions options);
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // The remote of the session starting now.
    void setRemote(RequestRemote remote) { remote_ = std::move(remote); }

    void processRequest(const std::optional<std::string>& password, std::uint32_t ourFlags,
                        std::FILE* received);
    // Runs processRequest on a thread of its own; 0, or -1 when no thread could be started.
    int startAsyncProcessor(const std::optional<std::string>& password, std::uint32_t ourFlags,
                            std::FILE* received);
    // Waits until a thread started above has finished.
    void waitProcessor();
    bool asynchronous() const { return options_.ASyncProcessor; }

    void resetLimits() { limits_.reset(); }
    void loadLimits() { limits_.load(remote_.main); }
    void restoreLimits() { limits_.restore(); }
    // A file of the answer list has been sent: true when a time limit is now exceeded (the
    // reply is written).
    bool accountSent(const std::optional<std::string>& password, std::string_view name,
                     std::int64_t bytes, std::int64_t seconds);
    void saveLimits() { limits_.save(); }

    const FreqLimits& limits() const { return limits_; }
    ReplyLimits replyLimits() const;

  private:
    struct Entry {
        std::string name;  // as on disk
        std::string lower; // for exact look-ups
        std::size_t dir;   // into DirIndex::dirs
    };
    struct Directory {
        std::string path;                // ending in "/"
        std::string filesBbs;            // its files.bbs as spelt on disk, empty for none
        std::optional<std::string> list; // the files.bbs text, once read
    };
    struct DirIndex {
        std::vector<Directory> dirs;
        std::vector<Entry> files; // every regular file below the directory, in search order
        std::unordered_multimap<std::string_view, std::size_t> byName;
        bool built = false;
    };

    void refuse(const char* logLine, std::string_view body, const std::optional<std::string>& pw);
    void answerLine(const std::string& name, bool first, std::string& reply, std::FILE* list);
    // dir: the file's directory in an index, for its description; null to look it up.
    void addFile(const std::string& path, std::int64_t size, Directory* dir, bool& firstFile,
                 std::string& reply, std::FILE* list);
    DirIndex& indexOf(std::size_t pathEntry);
    void indexDirectory(const std::string& root, const std::string& dir, bool tree, DirIndex& index,
                        int depth);
    void writeReply(const std::optional<std::string>& password, const std::string& body);

    Log& log_;
    const Outbound& outbound_;
    const ReplyWriter& reply_;
    RequestOptions options_;
    RequestRemote remote_;
    FreqLimits limits_;
    std::vector<DirIndex> indexes_; // per Path/Tree entry, for one request

    std::unique_ptr<EventSemaphore> done_;
    std::thread thread_;
};

} // namespace kolok
