// The session batch: everything waiting for the remote's addresses, sent in a fixed order of
// flavours (packets, file lists with their ".xlo" rewrite, file boxes, node boxes, the request
// file, hold mail, the online and request answers), each file treated afterwards as its entry
// asks (kept, truncated, deleted); the clean-up after the session and the session time limit.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "mailflow/netmail_reply.h"
#include "mailflow/node_config.h"
#include "mailflow/outbound.h"
#include "mailflow/queue.h"

namespace kolok {

// The remote's accepted addresses, main address first (the identification's list).
using BatchAddresses = std::vector<QueueEntry>;

// How one file (or the end of the batch) went.
// clang-format off
enum class [[nodiscard]] FileSendResult {
    Sent,    // or it could not be opened
    Skipped, // by the receiver
    NotNow,  // the receiver could not take it: it stays for another session
    Failed,  // the transfer failed
};
// clang-format on

// How the whole batch went: Failed when sending ended with a failure.
// clang-format off
enum class [[nodiscard]] BatchResult { Done, Failed };
// clang-format on

// Where the batch's files go: the Zmodem sender with its progress window.
class BatchTransfer {
  public:
    virtual ~BatchTransfer() = default;
    virtual void open() {}
    virtual void close() {}
    // path empty: the end of the batch (sequence -1 after files, -2 without). sendAs: the name
    // the remote sees.
    virtual FileSendResult send(const std::string& path, const std::string& sendAs, int sequence,
                                int variant) = 0;
};

// The file request server's part in the batch (the server itself comes with its own object).
class BatchRequests {
  public:
    virtual ~BatchRequests() = default;
    // A file of the request answer has gone: true when a limit is now exceeded (the server has
    // written its reply).
    virtual bool accountSent(const std::optional<std::string>& /*password*/,
                             const std::string& /*name*/, std::int64_t /*bytes*/,
                             std::int64_t /*seconds*/) {
        return false;
    }
    // Waits until a background request processor has finished (no time limit).
    virtual void waitProcessor() {}
};

struct BatchOptions {
    bool HoldOnCall = false;
    Window zmh; // none: no ZMH
    // Present time (seconds); std::time when empty.
    std::function<std::time_t()> clock;
};

class SessionBatch {
  public:
    SessionBatch(Log& log, Outbound& outbound, BatchTransfer& transfer, const ReplyWriter& reply,
                 BatchRequests& requests, BatchOptions options);

    // Facts of the session the batch runs in (set by the session driver before sending).
    void setSessionTime(std::time_t start, std::int32_t limitSeconds) {
        start_ = start;
        limit_ = limitSeconds;
    }
    // A password violation: only the reply packets go to the first address.
    void setViolation(bool on) { violation_ = on; }
    // The remote sysop's name (for replies written while sending).
    void setRemoteSysop(std::string name) { remoteSysop_ = std::move(name); }
    // A reply netmail was written while an answer list was being sent (the request server).
    void markReplyWritten() { replyWritten_ = true; }

    BatchResult sendBatch(bool incoming, const std::optional<std::string>& password,
                          std::uint32_t remoteFlags, int variant, BatchAddresses& addresses);
    // completed: the session's transfers all went, so the request files have been answered.
    void sessionCleanup(bool completed, BatchAddresses& addresses);
    bool sessionTimeOver();

    int sendPackets(const FIDOAddress& a, char letter);
    int sendFileList(const FIDOAddress& a, char letter);
    // A directory: a file box (tbox) or a node box.
    int sendDirectory(const std::string& directory, bool tbox);

    // Files handed to the sender in this session.
    int sequence() const { return sequence_; }
    std::time_t now() const { return options_.clock ? options_.clock() : std::time(nullptr); }

    // Longest file list line read.
    static constexpr std::size_t kListLineLimit = 260;

  private:
    int perAddress(const QueueEntry& e, bool incoming);
    int sendRequestFile(const FIDOAddress& a);
    int sendBox(const FIDOAddress& a, char suffix);
    int sendNodeBox(const std::optional<std::string>& box);
    FileSendResult sendOne(const std::string& path, const std::string& sendAs);
    void pendingTitle();
    bool inZmh() const { return options_.zmh && options_.zmh->inside(now()); }
    std::string packetName();
    void discardOnlineAnswer(const std::string& list);

    Log& log_;
    Outbound& outbound_;
    BatchTransfer& transfer_;
    const ReplyWriter& reply_;
    BatchRequests& requests_;
    BatchOptions options_;

    std::time_t start_ = 0;
    std::int32_t limit_ = 0;
    bool violation_ = false;
    std::string remoteSysop_;
    bool replyWritten_ = false;

    // Per batch.
    std::optional<std::string> password_;
    std::uint32_t remoteFlags_ = 0;
    int variant_ = 0;
    int sequence_ = 0;
    std::optional<std::string> title_;
    FIDOAddress mainAddress_;
    std::time_t lastPacketName_ = 0;
};

} // namespace kolok
