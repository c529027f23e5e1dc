// The binkp session (binkp/1.0 with CRAM-MD5 and the non-reliable mode): the handshake as
// either side, then both directions at once over one line. It is a state machine over the
// line: each frame that arrives is looked up in the table of the present state, and the row
// says what is done with it. Files go out one at a time through sendFile (the session batch
// drives it) while the remote's files are received between the blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/timer.h"
#include "mailflow/session_batch.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "session/binkp_frame.h"
#include "session/emsi.h"
#include "session/identify.h"
#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_options.h"
#include "ui/transfer_view.h"

namespace kolok {

class Log;
class Port;

struct BinkpOptions {
    std::vector<FIDOAddress> Address; // own addresses; the first is the main address
    std::string System, SysOp, Place, Phone, Speed, Flags;
    std::uint32_t WaitMailer = 120000; // the handshake's limit (milliseconds)
    std::uint32_t idleMs = 120000;     // transfers: nothing from the remote for this long ends it
    // The plain password may be sent (calling) or taken (answering) where the remote cannot
    // do CRAM-MD5.
    bool plainPassword = false;
    bool nonReliable = true;         // ask for the non-reliable mode (resume offsets before data)
    std::uint32_t blockSize = 32767; // data bytes per frame (the most a frame holds)
    const Clock* clock = &systemClock();
    // The challenge's bytes (tests give fixed ones); none: from the clock and a counter.
    std::function<std::string()> challenge;
    // The session's time limit, looked at on every turn while files move (true: it is over,
    // and said so); none: no limit.
    std::function<bool()> timeOver;
    // A file moving slower than minimumCps (0: any speed) once checkCpsAfter seconds of it
    // have passed ends the session, as it ends a Zmodem transfer.
    std::uint32_t minimumCps = 0;
    std::uint32_t checkCpsAfter = 0;
};

// clang-format off
enum class [[nodiscard]] BinkpResult {
    Done,        // the handshake is through
    TimedOut,    // the handshake's limit ran out
    CarrierLost, // the line went
    Refused,     // one side refused the session (the reason is logged)
};
// clang-format on

// Where received files go, for one session.
struct BinkpInbound {
    std::string directory;     // with its trailing '/'
    std::FILE* list = nullptr; // the received-files list, or none
    bool skipAll = false;      // a violating system: nothing it sends is taken
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): one a session, fields kept by topic
class Binkp {
  public:
    Binkp(Port& port, Log& log, EmsiIdent& ident, BinkpOptions options);
    ~Binkp();
    Binkp(const Binkp&) = delete;
    Binkp& operator=(const Binkp&) = delete;

    // called: the system dialled, none when answering. Fills the accepted addresses, the
    // session password and the flags as the EMSI handshake does.
    BinkpResult handshake(HandshakeResult& out, const QueueEntry* called, std::uint32_t ourFlags);

    // The transfers: received files through resume and sink into the inbound. Each file of
    // either direction has its start and totals lines in the log and its progress in view
    // (opened by the caller); with both directions under way, the file of the latest frame.
    void beginTransfers(const BinkpInbound& inbound, ResumeBase& resume, ReceiveSink& sink,
                        TransferStats& stats, TransferView& view = headlessTransferView());
    // One file of the batch; the remote's files are taken meanwhile.
    FileSendResult sendFile(const std::string& path, const std::string& sendAs);
    // Receives until the remote has sent its end of batch (our side sends nothing more until
    // then); false when the line failed first.
    bool receiveAll();
    // Our end of batch, then until both sides are through; false when the line failed first.
    bool finish();
    // After the transfers: a file still being received is kept for a resume.
    void setTimeOver(std::function<bool()> over) { options_.timeOver = std::move(over); }
    // The session's minimum CPS (0: none).
    void setCpsMinimum(std::uint32_t cps) { options_.minimumCps = cps; }
    void endTransfers();

    bool failed() const { return failed_; }
    bool nonReliable() const { return nrOn_; }
    // The version the remote named (10 for binkp/1.0).
    int remoteVersion() const { return remoteVersion_; }

    // Phases of the session; each has its table of what a frame does.
    enum class State {
        SendInfo,    // our information frames go out
        CallWaitAdr, // calling: the remote's addresses
        CallWaitOk,  // calling: the remote's answer to our password
        AnswWaitAdr, // answering: the caller's addresses
        AnswWaitPwd, // answering: the caller's password
        Transfer,    // both directions
        Closed,      // failed or refused
    };
    State state() const { return state_; }

  private:
    using Handler = void (Binkp::*)(const binkp::Frame&);
    struct Row {
        binkp::Command command;
        Handler handler;
    };
    struct Table {
        State state;
        const Row* rows;
        std::size_t count;
        Handler data; // data frames; none: ignored
    };
    static const Table kTables[];
    static const Row kCallAdrRows[], kCallOkRows[], kAnswAdrRows[], kAnswPwdRows[], kTransferRows[];

    // Frames in.
    void onNul(const binkp::Frame& f);
    void onCallAdr(const binkp::Frame& f);
    void onAnswAdr(const binkp::Frame& f);
    void onPwd(const binkp::Frame& f);
    void onOk(const binkp::Frame& f);
    void onErr(const binkp::Frame& f);
    void onBsy(const binkp::Frame& f);
    void onFile(const binkp::Frame& f);
    void onData(const binkp::Frame& f);
    void onEob(const binkp::Frame& f);
    void onGot(const binkp::Frame& f);
    void onSkip(const binkp::Frame& f);
    void onGet(const binkp::Frame& f);
    void ignore(const binkp::Frame& f);
    void notBinkp(const binkp::Frame& f);
    void dispatch(const binkp::Frame& f);
    std::size_t consume(const std::uint8_t* data, std::size_t length); // frames dispatched

    // The line.
    void queue(binkp::Command command, const std::string& args);
    bool flush(); // writes what the line takes now; false when the line is gone
    // Reads and dispatches what arrives within waitMs (0: only what is there); false when the
    // line is gone.
    bool pump(std::uint32_t waitMs);
    bool lineHeld();
    void takeArrived();
    bool online();
    std::size_t pending() const; // bytes queued, not yet taken by the line
    void drain();
    void refuse(binkp::Command command, const std::string& reason, const std::string& text);
    // One turn of the transfers: out what the line takes, in what arrived (busy: without
    // waiting). false when the session failed.
    bool step(bool busy);
    bool idleOver();

    // Handshake.
    void sendInfo(bool answering);
    void identify(const std::string& addresses, bool answering);
    void sendPassword();
    std::string newChallenge();

    // Receiving.
    void closeReceived(bool complete);
    void acceptFile(const binkp::FileOffer& offer);
    std::string requestName(const std::string& name) const;

    // Sending.
    void sendDataBlock();

    // Progress of the file of one direction (kTx, kRx) in the log and the window.
    static constexpr int kTx = 0, kRx = 1;
    void showStart(int d, const std::string& name, std::int64_t size, const std::string& finalName,
                   std::int64_t startPos);
    void showPosition(int d, std::int64_t pos, std::int64_t block);
    void showTotals(int d, std::int64_t bytes, std::int64_t startOffset);
    void takeWindow(int d); // drawn again as that direction's file left it
    void operatorKeys();
    void endWithError(const char* why);

    // The window as one direction's progress sees it: drawn while that direction has it; the
    // session area always.
    class DirectionView : public TransferView {
      public:
        DirectionView(const Binkp& owner, int direction) : owner_(owner), d_(direction) {}
        void state(const std::string& label, const std::string& text) override {
            if (mine()) target().state(label, text);
        }
        void file(const std::string& name, long size) override {
            if (mine()) target().file(name, size);
        }
        void block(long length) override {
            if (mine()) target().block(length);
        }
        void position(long pos, long percent) override {
            if (mine()) target().position(pos, percent);
        }
        void cps(long cps, long efficiency) override {
            if (mine()) target().cps(cps, efficiency);
        }
        void times(const std::string& elapsed, const std::string& remaining) override {
            if (mine()) target().times(elapsed, remaining);
        }
        void sessionTotals(bool receiving, int files, unsigned long bytes, long cps,
                           long efficiency) override {
            target().sessionTotals(receiving, files, bytes, cps, efficiency);
        }

      private:
        bool mine() const { return owner_.shown_ == d_; }
        TransferView& target() const { return *owner_.view_; }
        const Binkp& owner_;
        int d_;
    };

    Port& port_;
    Log& log_;
    EmsiIdent& ident_;
    BinkpOptions options_;
    State state_ = State::SendInfo;
    bool answering_ = false;
    const QueueEntry* called_ = nullptr;
    HandshakeResult* result_ = nullptr;

    binkp::FrameReader reader_;
    std::string out_;       // frames queued for the line
    std::size_t outAt_ = 0; // how much of it the line has taken
    Timer limit_;           // the handshake's
    Timer idle_;            // the transfers': restarted by every frame
    bool heardCommand_ = false;
    bool transfersBegun_ = false;
    std::string backlog_; // bytes after the handshake's last frame, for the transfers
    bool failed_ = false;
    std::string failure_; // why, as logged

    // What the remote told.
    std::string challenge_; // ours (answering)
    std::optional<std::string> remoteChallenge_;
    bool remoteNr_ = false, nrOn_ = false;
    int remoteVersion_ = 10;
    std::string remoteAddresses_;
    bool sawAdr_ = false, okSeen_ = false;

    // Receiving.
    BinkpInbound inbound_;
    ResumeBase* resume_ = nullptr;
    ReceiveSink* sink_ = nullptr;
    TransferStats* stats_ = nullptr;
    enum class Rx { Idle, WaitFile, Data };
    Rx rx_ = Rx::Idle;
    binkp::FileId rxFile_;
    std::int64_t rxPos_ = 0, rxStart_ = 0;
    int getsAsked_ = 0; // M_GETs of this file the sender did not follow
    std::vector<std::uint8_t> scratch_;
    ReceiveTarget target_;
    bool remoteEob_ = false;

    // Sending.
    enum class Tx { Idle, WaitGet, Data, WaitAck };
    Tx tx_ = Tx::Idle;
    binkp::FileId txFile_;
    UniqueFd txFd_;
    std::int64_t txPos_ = 0, txStart_ = 0;
    std::optional<FileSendResult> txResult_;
    std::vector<std::uint8_t> block_;
    bool eobSent_ = false;

    TransferView* view_ = &headlessTransferView();
    DirectionView views_[2] = {{*this, kTx}, {*this, kRx}};
    std::optional<TransferProgress> progress_[2];
    bool moving_[2] = {}; // a file of that direction is under way
    int shown_ = -1;      // the direction the window shows
};

} // namespace kolok
