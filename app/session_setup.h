// The session's objects built from the settings for the wiring place: the transfer options,
// the handshake with its identification collaborators, the reply writer, the resume base and
// the session driver; and the driver as the main loop's session runner.
#pragma once

#include <memory>

#include "config/settings.h"
#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "mailflow/mail_flow.h"
#include "mailflow/process_items.h"
#include "mailflow/request_server.h"
#include "sched/event_key.h"
#include "sched/loop_parts.h"
#include "session/emsi.h"
#include "session/session_driver.h"
#include "ui/session_view.h"
#include "ui/transfer_view.h"

namespace kolok {

// The transfer code's options from the global settings.
ZmodemOptions zmodemOptions(const Settings& settings);

class SessionSystem {
  public:
    SessionSystem(const Settings& settings, Modem& modem, Log& log, const MTask& task,
                  MailFlow& flow, SessionHooks& hooks = noSessionHooks(),
                  SessionScreen& screen = headlessSessionScreen(),
                  ActionRunner& actions = noActions(),
                  TransferView& progress = headlessTransferView(),
                  SessionView* view = nullptr); // none: nothing shown
    SessionSystem(const SessionSystem&) = delete;
    SessionSystem& operator=(const SessionSystem&) = delete;

    SessionDriver& driver() { return *driver_; }
    Emsi& emsi() { return *emsi_; }
    ReplyWriter& reply() { return *reply_; }

  private:
    ZmodemOptions zmodem_;
    QueueSystems systems_;
    SessionView view_;
    std::unique_ptr<Emsi> emsi_;
    std::unique_ptr<ReplyWriter> reply_;
    std::unique_ptr<ResumeBase> resume_;
    std::unique_ptr<Binkp> binkp_;
    std::unique_ptr<SessionDriver> driver_;
};

// The schedule's action runner as the session's (BeforeCall, AfterCall, Do, Connect,
// HandShake and RunBBS actions).
class EventKeyActions : public ActionRunner {
  public:
    explicit EventKeyActions(EventKeys& keys) : keys_(keys) {}
    int doEventKey(int position, bool persist, const SchedRecord& record) override {
        return keys_.doEventKey(position, persist, record);
    }

  private:
    EventKeys& keys_;
};

// The driver's result as the main loop's.
SessionOutcome outcomeOf(SessionResult result);

// The session driver as the main loop runs it: answers and calls, the last-call line, and the
// online seconds handed to the closing statistics.
// The session's hooks of the file request server (none set: no request is served).
class RequestHooks : public SessionHooks {
  public:
    void setServer(RequestServer* server) { server_ = server; }

    void requestRemote(const RequestRemote& remote) override {
        if (server_) server_->setRemote(remote);
    }
    void resetLimits() override {
        if (server_) server_->resetLimits();
    }
    // With ASyncProcessor on, the processor always counts as started: when its thread cannot
    // start it has written its refusal, and the request is not served inline.
    bool startAsyncProcessor(const std::optional<std::string>& password, std::uint32_t flags,
                             std::FILE* list) override {
        if (!server_ || !server_->asynchronous()) return false;
        (void)server_->startAsyncProcessor(password, flags, list);
        return true;
    }
    void processRequest(const std::optional<std::string>& password, std::uint32_t flags,
                        std::FILE* list) override {
        if (server_) server_->processRequest(password, flags, list);
    }
    void saveLimits() override {
        if (server_) server_->saveLimits();
    }
    bool accountSent(const std::optional<std::string>& password, const std::string& name,
                     std::int64_t bytes, std::int64_t seconds) override {
        return server_ && server_->accountSent(password, name, bytes, seconds);
    }
    void waitProcessor() override {
        if (server_) server_->waitProcessor();
    }

  private:
    RequestServer* server_ = nullptr;
};

class DriverSession : public SessionRunner, private RequestHooks {
  public:
    // items: the Online and After process items, none when null.
    DriverSession(const Settings& settings, Modem& modem, Log& log, const MTask& task,
                  MailFlow& flow, EventKeys& keys, std::function<void(std::uint32_t)> online = {},
                  ProcessItems* items = nullptr, SessionScreen& screen = headlessSessionScreen(),
                  TransferView& progress = headlessTransferView(), SessionView* view = nullptr);
    SessionOutcome answer(IncomingCall call) override {
        return outcomeOf(system_.driver().sessionAnswer(call));
    }
    SessionOutcome call(QueueEntry& entry) override {
        return outcomeOf(system_.driver().sessionCall(entry));
    }
    std::optional<LastCall> lastCall() const override { return last_; }

  private:
    void lastCall(const std::string& text, bool answered) override {
        last_ = LastCall{answered, text};
    }
    void addOnlineSeconds(std::uint32_t seconds) override {
        if (online_) online_(seconds);
    }
    void onlineItems(std::uint32_t elapsed, const FIDOAddress& main, std::FILE* list) override {
        if (items_) items_->online(elapsed, main, list);
    }
    void afterItems(std::uint32_t elapsed, const FIDOAddress& main, std::FILE* list) override {
        if (items_) items_->after(elapsed, main, list);
    }

    EventKeyActions actions_;
    ProcessItems* items_;
    std::function<void(std::uint32_t)> online_;
    std::optional<LastCall> last_;
    SessionSystem system_;
    std::unique_ptr<RequestServer> requests_;
};

} // namespace kolok
