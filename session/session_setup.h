// The session's objects built from the settings for the wiring place: the transfer options,
// the handshake with its identification collaborators, the reply writer, the resume base and
// the session driver. Also the stand-in for the main loop's answer/call step until the main
// loop exists: one call of the first callable queue entry, or one answered call.
#pragma once

#include <memory>

#include "config/settings.h"
#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "mailflow/mail_flow.h"
#include "session/emsi.h"
#include "session/session_driver.h"
#include "ui/session_view.h"

namespace kolok {

// The transfer code's options from the global settings.
ZmodemOptions zmodemOptions(const Settings& settings);

class SessionSystem {
  public:
    SessionSystem(const Settings& settings, Modem& modem, Log& log, const MTask& task,
                  MailFlow& flow, SessionHooks& hooks = noSessionHooks(),
                  SessionScreen& screen = headlessSessionScreen());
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
    std::unique_ptr<SessionDriver> driver_;
};

// One answer/call step without the main loop: rescans the queue and calls its first callable
// entry; when there is none, waits up to waitSeconds for a ring and answers it. Returns the
// driver's result, or 1 when nothing happened.
int runOneSession(SessionSystem& session, Modem& modem, MailFlow& flow, Log& log,
                  int waitSeconds);

} // namespace kolok
