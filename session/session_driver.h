// The session driver: answers a call or calls one queue entry, runs the handshake and acts on
// its outcome, runs the transfers in the order of the call's direction, logs the end with the
// statistics, hangs up and resets the session state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "line/modem_results.h"
#include "mailflow/netmail_reply.h"
#include "mailflow/node_config.h"
#include "mailflow/outbound.h"
#include "mailflow/queue.h"
#include "mailflow/request_server.h"
#include "mailflow/session_batch.h"
#include "mailflow/session_flags.h"
#include "session/bbs_handoff.h"
#include "session/binkp.h"
#include "session/emsi.h"
#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_framing.h"
#include "transfer/zmodem_receiver.h"
#include "transfer/zmodem_sender.h"
#include "ui/pair.h"
#include "ui/session_screen.h"
#include "ui/transfer_view.h"

namespace kolok {

class Modem;

// What the session hands to the objects around it: the file request server, the process items,
// the main loop's counters.
// The defaults do nothing: no request is served, no item runs.
class SessionHooks : public BatchRequests {
  public:
    // File request server: the remote of the session, then the limits reset.
    virtual void requestRemote(const RequestRemote& /*remote*/) {}
    virtual void resetLimits() {}
    // true when the request processor was started on its own thread.
    virtual bool startAsyncProcessor(const std::optional<std::string>& /*password*/,
                                     std::uint32_t /*ourFlags*/, std::FILE* /*list*/) {
        return false;
    }
    virtual void processRequest(const std::optional<std::string>& /*password*/,
                                std::uint32_t /*ourFlags*/, std::FILE* /*list*/) {}
    virtual void saveLimits() {}

    // Process items: Online after receiving, After at the end of the transfers.
    virtual void onlineItems(std::uint32_t /*elapsed*/, const FIDOAddress& /*main*/,
                             std::FILE* /*list*/) {}
    virtual void afterItems(std::uint32_t /*elapsed*/, const FIDOAddress& /*main*/,
                            std::FILE* /*list*/) {}

    // The main loop's last-call line ("address, length"), marked for answered calls.
    virtual void lastCall(const std::string& /*text*/, bool /*answered*/) {}
    // Seconds of one answer or call, for the closing statistics.
    virtual void addOnlineSeconds(std::uint32_t /*seconds*/) {}
};

inline SessionHooks& noSessionHooks() {
    static SessionHooks hooks;
    return hooks;
}

// Until the main loop's action runner exists: runs nothing.
class NoActions : public ActionRunner {
  public:
    int doEventKey(int, bool, const SchedRecord&) override { return 0; }
};
inline ActionRunner& noActions() {
    static NoActions none;
    return none;
}

// What one answer or call came to.
// clang-format off
enum class [[nodiscard]] SessionResult {
    Ran,            // a session ran, or a HandShake text handed the line on
    NoConnection,   // no connect, or the handshake timed out
    NotNow,         // outside the answer or call time, or the system is busy on another line
    ConnectionLost, // during the handshake
    ModemFailed,    // the modem did not initialise for a call
};
// clang-format on

struct SessionOptions {
    Window AnswerTime, CallTime; // none: always
    FreqMode freq = FreqMode::No;
    Window freqTime; // the FREQ Time window
    Window zmh;
    bool Collision = true;
    bool PasswordAbort = false;
    bool RetryAfterExtern = true;
    bool HoldOnCall = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ZMinInCps, ZMinOutCps; // (speed, cps)
    std::string InBound = "./inbound/";
    std::optional<std::string> Protected;
    std::string SysOp = "SysOp";
    // The External section: the BBS action and the HandShake entries (numbered from 1 in the
    // HandShake list, after the built-in one). The Connect entries are the line's.
    std::optional<SchedRecord> RunBBS;
    std::vector<ActionPair> handShake;
    // Present time (seconds); the task's clock when empty.
    std::function<std::time_t()> clock;
    // Answering: how long the caller's first byte is waited for to tell binkp from EMSI.
    std::uint32_t binkpDetectMs = 2000;
};

class Settings;
// The options as the settings give them.
SessionOptions sessionOptions(const Settings& settings);

// The collaborators of the driver (all outlive it).
struct SessionParts {
    Modem& modem;
    Log& log;
    const MTask& task;
    Emsi& emsi;
    Queue& queue;
    Outbound& outbound;
    ReplyWriter& reply;
    ResumeBase& resume;
    const ZmodemOptions& zmodem;
    SessionScreen& screen = headlessSessionScreen();
    TransferView& transferView = headlessTransferView();
    SessionHooks& hooks = noSessionHooks();
    ActionRunner& actions = noActions();
    Binkp* binkp = nullptr; // none: EMSI only
};

// The batch's view of the request server, with a step that runs before the request answers
// are sent (a binkp session receives the remote's requests first).
class RequestGate : public BatchRequests {
  public:
    explicit RequestGate(BatchRequests& inner) : inner_(inner) {}
    bool accountSent(const std::optional<std::string>& password, const std::string& name,
                     std::int64_t bytes, std::int64_t seconds) override {
        return inner_.accountSent(password, name, bytes, seconds);
    }
    void waitProcessor() override {
        if (before) {
            auto step = std::move(before);
            before = {};
            step();
        }
        inner_.waitProcessor();
    }
    std::function<void()> before; // once, then cleared

  private:
    BatchRequests& inner_;
};

class SessionDriver : private TransferSession, private BatchTransfer {
  public:
    SessionDriver(SessionParts parts, SessionOptions options);
    ~SessionDriver() override;
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

    SessionResult sessionAnswer(IncomingCall call);
    SessionResult sessionCall(QueueEntry& entry);
    // The session on a connected line; called: the entry dialled, null when answering.
    EmsiResult runSession(QueueEntry* called);
    void sessionTransfers(const std::optional<std::string>& password, std::uint32_t ourFlags,
                          QueueEntry* called, bool incoming, AddressList& list,
                          std::uint32_t remoteFlags);
    void sessionReset(std::optional<std::string>& password, std::optional<AddressList>& list);

    // The flags this system announces now.
    std::uint32_t ourFlags(bool incoming) const;
    // The transfer variant for the remote's flags, -1 when none fits.
    int chooseVariant(std::uint32_t remoteFlags) const;

    const TransferStats& stats() const { return stats_; }
    SessionBatch& batch() { return batch_; }
    // The session's end line ("Конец, ..."), as logged.
    static std::string endLine(const std::string& address, std::int64_t seconds,
                               const TransferStats& stats);

  private:
    // TransferSession.
    bool sessionTimeOver() override { return batch_.sessionTimeOver(); }
    void hangUp() override;
    // BatchTransfer: the progress window is open for the batch (a binkp session's files of
    // both directions move within it).
    void open() override { progress_.open(); }
    void close() override { progress_.close(); }
    FileSendResult send(const std::string& path, const std::string& sendAs, int sequence,
                        int variant) override;

    std::time_t now() const {
        return options_.clock ? options_.clock() : parts_.task.clock().now();
    }
    bool inside(const Window& w) const { return w && w->inside(now()); }
    void screenBegin(bool incoming);
    void screenEnd();
    void rowText(int row, int column, const std::string& text) {
        parts_.screen.areaText(row, column, text);
    }
    std::string inboundFor(const QueueEntry& main) const;
    void tellViolator(std::optional<AddressList>& list);
    std::uint32_t minimumCps(bool incoming) const;
    void setCpsMinimum(int cps);
    void runAction(const CallAction& action);
    void runSpecialConnect(); // the action of the Connect pair that matched
    // Answering: the caller's first byte has the command bit of a binkp frame.
    bool callerSpeaksBinkp();
    // Calling with EMSI: the answerer's greeting is already a binkp frame.
    bool answererSpeaksBinkp();
    bool binkpTransfers(bool incoming, const std::optional<std::string>& password,
                        std::uint32_t remoteFlags, AddressList& list, const std::string& inbound,
                        std::FILE* inp, const std::function<void()>& afterReceive);

    SessionParts parts_;
    SessionOptions options_;

    TransferStats stats_;
    ZFraming framing_;
    TransferProgress progress_;
    ZSender sender_;
    WriteBehindSink sink_;
    ZReceiver receiver_;
    RequestGate gate_;
    SessionBatch batch_;
    // The HandShake list with its actions: the BBS hand-off, then the configured entries.
    std::vector<Pair> handShake_;

    std::time_t sessionStart_ = 0;
    std::optional<FIDOAddress> remoteMain_;
    bool violation_ = false;
    bool binkpSession_ = false;
};

} // namespace kolok
