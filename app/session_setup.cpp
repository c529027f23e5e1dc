#include "app/session_setup.h"

#include "core/helpers.h"
#include "core/timer.h"
#include "mailflow/netmail_reply.h"
#include "platform/cp866.h"
#include "session/emsi_settings.h"

namespace kolok {

ZmodemOptions zmodemOptions(const Settings& s) {
    ZmodemOptions o;
    o.ZDebug = s.ZDebug();
    for (const TimeOut& t : s.protocol.ZTimeOut)
        o.ZTimeOut.emplace_back(t.speed, t.value);
    o.ZBaseTimeOut = s.protocol.ZBaseTimeOut;
    o.ZStartBlock = s.protocol.ZStartBlock;
    o.ZCheckCpsAfter = s.protocol.ZCheckCpsAfter;
    o.DOSTime = s.DOSTime();
    o.FuckingTelebit = s.FuckingTelebit();
    o.Break = s.modem.BreakMode;
    o.DiscardPartialPKT = s.DiscardPartialPKT();
    o.BaseName = s.misc.BaseName.value_or("");
    o.Address = s.emsi.Address;
    o.ForeGroundDelta = s.misc.ForeGroundDelta;
    return o;
}

SessionSystem::SessionSystem(const Settings& settings, Modem& modem, Log& log, const MTask& task,
                             MailFlow& flow, SessionHooks& hooks, SessionScreen& screen,
                             ActionRunner& actions, TransferView& progress, SessionView* view)
    : zmodem_(zmodemOptions(settings)), systems_(flow.queue(), flow.outbound()) {
    emsi_ = std::make_unique<Emsi>(
        modem, log, view ? *view : view_, systems_, emsiOptions(settings), [&modem] {
            modem.resetModem();
            static_cast<void>(modem.checkModem()); // the handshake ends as aborted either way
        });
    reply_ = std::make_unique<ReplyWriter>(log, flow.outbound(), replyOptions(settings));
    resume_ = std::make_unique<ResumeBase>(log, zmodem_);
    BinkpOptions binkp = binkpOptions(settings);
    binkp.clock = &task.clock();
    binkp_ = std::make_unique<Binkp>(modem, log, emsi_->ident(), std::move(binkp));
    SessionParts parts{modem,           log,     task,     *emsi_,      flow.queue(),
                       flow.outbound(), *reply_, *resume_, zmodem_,     screen,
                       progress,        hooks,   actions,  binkp_.get()};
    driver_ = std::make_unique<SessionDriver>(parts, sessionOptions(settings));
}

SessionOutcome outcomeOf(SessionResult result) {
    switch (result) {
    case SessionResult::Ran:
        return SessionOutcome::Ran;
    case SessionResult::NoConnection:
        return SessionOutcome::NoConnection;
    case SessionResult::NotNow:
        return SessionOutcome::NotNow;
    case SessionResult::ConnectionLost:
        return SessionOutcome::ConnectionLost;
    case SessionResult::ModemFailed:
        return SessionOutcome::ModemFailed;
    }
    return SessionOutcome::NoConnection;
}

DriverSession::DriverSession(const Settings& settings, Modem& modem, Log& log, const MTask& task,
                             MailFlow& flow, EventKeys& keys,
                             std::function<void(std::uint32_t)> online, ProcessItems* items,
                             SessionScreen& screen, TransferView& progress, SessionView* view)
    : actions_(keys), items_(items), online_(std::move(online)),
      system_(settings, modem, log, task, flow, *this, screen, actions_, progress, view),
      requests_(std::make_unique<RequestServer>(log, flow.outbound(), system_.reply(),
                                                requestOptions(settings))) {
    setServer(requests_.get());
}

} // namespace kolok
