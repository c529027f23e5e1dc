#include "session/session_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "config/settings.h"
#include "core/helpers.h"
#include "line/modem.h"
#include "line/pair_lists.h"
#include "mailflow/generate.h"
#include "mailflow/outbound_files.h"
#include "mailflow/policy_setup.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

using F = SessionFlags;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char block[1024];
    std::va_list args;
    va_start(args, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is started just above
    std::vsnprintf(block, sizeof block, fmt, args);
    va_end(args);
    return block;
}

// Counts the seconds of one answer or call (on the task's clock) for the closing statistics.
class OnlineCount {
  public:
    OnlineCount(SessionHooks& hooks, const Clock& clock)
        : hooks_(hooks), clock_(clock), start_(clock.ms()) {}
    ~OnlineCount() {
        hooks_.addOnlineSeconds(static_cast<std::uint32_t>((clock_.ms() - start_) / 1000));
    }

  private:
    SessionHooks& hooks_;
    const Clock& clock_;
    std::uint64_t start_;
};

// An answer's or call's result after the session on the line: a HandShake text (the line
// handed on) counts as a session that ran.
SessionResult afterSession(EmsiResult handshake) {
    switch (handshake) {
    case EmsiResult::Done:
    case EmsiResult::HandShakeText:
        return SessionResult::Ran;
    case EmsiResult::TimedOut:
        return SessionResult::NoConnection;
    case EmsiResult::CarrierLost:
        return SessionResult::ConnectionLost;
    }
    return SessionResult::NoConnection;
}

std::string blanksFromUnderscores(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

} // namespace

SessionOptions sessionOptions(const Settings& s) {
    SessionOptions o;
    o.AnswerTime = windowOf(s.misc.AnswerTime);
    o.CallTime = windowOf(s.misc.CallTime);
    o.freq = s.freq.FREQ == 0 ? FreqMode::No : s.freq.FREQ == 4 ? FreqMode::Yes : FreqMode::Other;
    o.freqTime = windowOf(s.freq.Time);
    o.zmh = windowOf(s.misc.ZMH);
    o.Collision = s.Collision();
    o.PasswordAbort = s.PasswordAbort();
    o.RetryAfterExtern = s.RetryAfterExtern();
    o.HoldOnCall = s.HoldOnCall();
    for (const TimeOut& t : s.protocol.ZMinInCps)
        o.ZMinInCps.emplace_back(t.speed, t.value);
    for (const TimeOut& t : s.protocol.ZMinOutCps)
        o.ZMinOutCps.emplace_back(t.speed, t.value);
    o.InBound = s.misc.InBound;
    o.Protected = s.misc.Protected;
    o.SysOp = s.emsi.SysOp;
    o.RunBBS = s.external.RunBBS;
    o.handShake = s.external.HandShake;
    return o;
}

SessionDriver::SessionDriver(SessionParts parts, SessionOptions options)
    : parts_(parts), options_(std::move(options)),
      framing_(parts.modem, parts.log, parts.zmodem, parts.task, parts.transferView,
               static_cast<TransferSession&>(*this)),
      progress_(parts.log, parts.transferView, stats_, false), sender_(framing_, progress_, stats_),
      sink_(parts.log, &parts.modem, static_cast<int>(parts.zmodem.ForeGroundDelta)),
      receiver_(framing_, progress_, stats_, parts.resume, sink_), gate_(parts.hooks),
      batch_(parts.log, parts.outbound, static_cast<BatchTransfer&>(*this), parts.reply, gate_,
             BatchOptions{options_.HoldOnCall, options_.zmh, options_.clock}) {
    handShake_ = handShakePairs(
        options_.handShake,
        [this] {
            bbsHandoff(parts_.modem, parts_.log, options_.RunBBS, parts_.emsi.humanCallerAllowed(),
                       parts_.actions);
        },
        [this](const SchedRecord& r) { return parts_.actions.doEventKey(-1, false, r); },
        &parts_.log);
}

SessionDriver::~SessionDriver() = default;

void SessionDriver::hangUp() {
    parts_.modem.resetModem();
}

FileSendResult SessionDriver::send(const std::string& path, const std::string& sendAs, int sequence,
                                   int variant) {
    if (binkpSession_) {
        if (path.empty())
            return parts_.binkp->finish() ? FileSendResult::Sent : FileSendResult::Failed;
        return parts_.binkp->sendFile(path, sendAs);
    }
    switch (sender_.Send_Zmodem(path, sendAs, sequence, variant)) {
    case 0:
        return FileSendResult::Sent;
    case 2:
        return FileSendResult::Skipped;
    case 3:
        return FileSendResult::NotNow;
    default:
        return FileSendResult::Failed;
    }
}

std::uint32_t SessionDriver::ourFlags(bool incoming) const {
    SessionFlagFacts facts;
    facts.incoming = incoming;
    facts.freq = options_.freq;
    facts.freqTimeSet = static_cast<bool>(options_.freqTime);
    facts.freqTimeNow = inside(options_.freqTime);
    facts.hardFlow = parts_.modem.hardFlow();
    facts.zmhSet = static_cast<bool>(options_.zmh);
    facts.zmhNow = inside(options_.zmh);
    return sessionOurFlags(facts);
}

int SessionDriver::chooseVariant(std::uint32_t remote) const {
    if ((remote & F::DZA) && parts_.modem.hardFlow()) return kDirZap;
    if (remote & F::ZAP) return kZedZap;
    if (remote & F::ZMO) return kZmodem;
    return -1;
}

std::string SessionDriver::endLine(const std::string& address, std::int64_t seconds,
                                   const TransferStats& s) {
    return format(CP_FMT("Конец, %s%s, %lu/%lu, %lu/%lu", address.c_str(),
                         STRTIME(seconds, false).c_str(),
                         static_cast<unsigned long>(s.filesReceived),
                         static_cast<unsigned long>(s.filesSent), s.bytesReceived, s.bytesSent));
}

void SessionDriver::screenBegin(bool incoming) {
    parts_.screen.areaBegin(" Сессия "_cp);
    std::string text =
        format(CP_FMT("%c %s звонок: %s %c", 4, incoming ? "Входящий"_cp : "Исходящий"_cp,
                      parts_.modem.connectText().value_or("").c_str(), 4));
    if (text.size() > 76) text.resize(76);
    rowText(2, 1 + static_cast<int>((76 - text.size()) / 2), text);
    rowText(8, 15, "Почта"_cp);
    rowText(8, 25, "Файлы"_cp);
    rowText(8, 42, "Итого"_cp);
    rowText(8, 68, "СВС"_cp);
    for (int row : {9, 10}) {
        rowText(row, 3, row == 9 ? "К нам"_cp : "От нас"_cp);
        rowText(row, 40, "  0/0");
        rowText(row, 60, "0%");
        rowText(row, 68, "0");
        rowText(row, 73, "0%");
    }
    parts_.screen.action("Сессия"_cp);
}

void SessionDriver::screenEnd() {
    parts_.screen.areaBegin(" Очеpедь "_cp);
    parts_.queue.drawQueue();
}

std::uint32_t SessionDriver::minimumCps(bool incoming) const {
    const auto& table = incoming ? options_.ZMinInCps : options_.ZMinOutCps;
    for (const auto& [speed, cps] : table)
        if (speed == parts_.modem.connectSpeed()) return cps;
    return 0;
}

void SessionDriver::setCpsMinimum(int cps) {
    sender_.setCpsMinimum(cps);
    receiver_.setCpsMinimum(cps);
}

std::string SessionDriver::inboundFor(const QueueEntry& main) const {
    if (main.inbound) return *main.inbound;
    if (parts_.emsi.ident().passwordSession() && options_.Protected) return *options_.Protected;
    return options_.InBound;
}

void SessionDriver::runAction(const CallAction& action) {
    if (auto record = std::dynamic_pointer_cast<const SchedRecord>(action))
        parts_.actions.doEventKey(-1, false, *record);
}

void SessionDriver::runSpecialConnect() {
    if (const Pair* p = parts_.modem.specialConnectPair()) static_cast<void>(p->process());
}

bool SessionDriver::callerSpeaksBinkp() {
    Timer t(parts_.task.clock());
    t.startTimer(options_.binkpDetectMs);
    // Each look waits about 0.11 s for the line; the count bounds the wait on a clock that
    // does not move by itself.
    for (std::uint32_t looks = 0;
         looks <= options_.binkpDetectMs / 110 && !t.isTimeOut() && parts_.modem.carrier();
         ++looks) {
        if (!parts_.modem.hasByte()) continue;
        const std::uint8_t* held = nullptr;
        return parts_.modem.peekBuffered(held) > 0 && (held[0] & 0x80);
    }
    return false;
}

bool SessionDriver::answererSpeaksBinkp() {
    // A binkp answerer greets at once, an EMSI one with text: what is there already tells.
    if (!parts_.modem.hasByte()) return false;
    const std::uint8_t* held = nullptr;
    if (parts_.modem.peekBuffered(held) == 0 || !(held[0] & 0x80)) return false;
    logText(parts_.log, "Удалённая сторона отвечает по binkp"_cp);
    return true;
}

SessionResult SessionDriver::sessionAnswer(IncomingCall call) {
    if (options_.AnswerTime && !inside(options_.AnswerTime)) {
        logText(parts_.log, "Сейчас на звонки не отвечаем"_cp);
        return SessionResult::NotNow;
    }
    OnlineCount online(parts_.hooks, parts_.task.clock());
    SessionResult result = SessionResult::NoConnection;
    if (call == IncomingCall::Carrier) {
        parts_.screen.action("DCD");
        result = afterSession(runSession(nullptr));
        parts_.screen.action("");
    } else {
        const ConnectResult r = parts_.modem.answer();
        if (r == ConnectResult::Connected) {
            result = afterSession(runSession(nullptr));
        } else if (r == ConnectResult::Special) {
            runSpecialConnect();
        }
    }
    return result;
}

SessionResult SessionDriver::sessionCall(QueueEntry& entry) {
    if (options_.CallTime && !inside(options_.CallTime)) {
        logText(parts_.log, "!Сейчас звонить нельзя!"_cp);
        return SessionResult::NotNow;
    }
    if (parts_.outbound.claimBusy(entry) == BusyClaim::HeldElsewhere) {
        logMessage(parts_.log, CP_FMT("!%s на другой линиии", entry.text().c_str()));
        return SessionResult::NotNow;
    }
    parts_.queue.readTry(entry);
    if (entry.displayRow) parts_.queue.drawEntry(entry, entry.displayRow);

    SessionResult result = SessionResult::NoConnection;
    std::optional<ConnectResult> connect; // none: not dialled
    {
        OnlineCount online(parts_.hooks, parts_.task.clock());
        parts_.screen.action("Инициализация"_cp);
        if (entry.beforeCall) runAction(entry.beforeCall);
        if (entry.doAction) {
            runAction(entry.doAction);
        } else if (parts_.modem.checkModem() != ModemReply::Ok) {
            logText(parts_.log, "Не могу проинициализировать модем"_cp);
            result = SessionResult::ModemFailed;
        } else {
            entry.selectCallablePhone();
            const std::string phone = entry.currentPhone().value_or("");
            std::string line = entry.text() + ", " + phone;
            if (entry.calledByIp())
                line += entry.ipRoute.transport == IpTransport::Telnet  ? " [ITN]"
                        : entry.ipRoute.transport == IpTransport::Binkp ? " [IBN]"
                                                                        : " [IFC]";
            if (!entry.hidden.empty()) {
                if (entry.current < 0)
                    line += "[P]";
                else if (entry.hidden.size() >= 2)
                    line += format("[H%d]", entry.current + 1);
                else
                    line += "[H]";
            }
            if (entry.listed && entry.listed->listed()) {
                if (!entry.listed->name.empty()) line += ", " + entry.listed->name;
                if (auto place = entry.listed->getNdlField(4); place && !place->empty())
                    line += ", " + blanksFromUnderscores(*place);
            } else {
                line += ", <Неизвестная система>"_cp;
            }
            logMessage(parts_.log, CP_FMT("Вызываю %s", line.c_str()));
            // A binkp caller greets at once: no need to wait for the answerer's first bytes.
            parts_.modem.device().setCallerSpeaksFirst(parts_.binkp && entry.callsBinkp());
            connect = parts_.modem.dial(false, entry.currentCarrier(), "",
                                        entry.currentDial().value_or(""), phone);
            entry.nextPhone();
            // A connect counts as one only once the handshake is through: a node that never
            // completes it (another protocol) uses up its attempts like a busy line. The
            // attempt is written as failed first, so a mailer killed meanwhile counts it too.
            const std::string response = parts_.modem.lastResponse();
            parts_.queue.recordAttempt(entry, response, false);
            if (connect == ConnectResult::Connected) {
                const EmsiResult rc = runSession(&entry);
                if (rc == EmsiResult::Done) parts_.queue.recordAttempt(entry, response, true);
                result = afterSession(rc);
            } else if (connect == ConnectResult::Special) {
                runSpecialConnect();
            }
        }
        if (entry.afterCall) runAction(entry.afterCall);
    }
    parts_.outbound.releaseBusy(entry);
    if (connect == ConnectResult::Ring) {
        if (options_.Collision) {
            parts_.screen.action("Коллизия"_cp);
            result = sessionAnswer(IncomingCall::Ring);
        } else {
            result = SessionResult::Ran;
        }
    }
    parts_.screen.action("");
    return result;
}

void SessionDriver::tellViolator(std::optional<AddressList>& list) {
    auto& violations = parts_.emsi.ident().violations();
    if (!list) list.emplace();
    QueueEntry fresh = parts_.queue.makeEntry(violations->front());
    fresh.mode = Normal;
    fresh.busyHeld = false;
    list->insert(list->begin(), std::move(fresh));
    remoteMain_ = list->front();

    const RemoteIdent& remote = parts_.emsi.ident().remote();
    std::string text = "Sorry! Link between Your and my system must be protected. Meanwhile ";
    if (!remote.password || remote.password->empty())
        text += "a password wasn`t specified.";
    else
        text += "a wrong password was specified."; // what the remote sent is not repeated
    text += " The following AKA had password violation: ";
    for (std::size_t i = 0; i < violations->size(); ++i) {
        if (i) text += ", ";
        text += (*violations)[i].text();
    }
    text += ". For resolve this problem please contact to " + options_.SysOp +
            " means a phone or another way.\r\n\r\n";
    // No packet password: the session password here is our own for that address, and the
    // remote has just failed to show it.
    parts_.reply.writeReply(ReplyKind::Security, nullptr, nullptr, remote.sysop.value_or(""),
                            list->front(), text);
}

EmsiResult SessionDriver::runSession(QueueEntry* called) {
    const bool incoming = called == nullptr;
    sessionStart_ = now();
    screenBegin(incoming);
    logText(parts_.log, "");
    logMessage(parts_.log, CP_FMT("%s сессия, %s", incoming ? "Входящая"_cp : "Исходящая"_cp,
                                  parts_.modem.connectText().value_or("").c_str()));
    parts_.reply.setConnectSpeed(parts_.modem.connectSpeed());

    HandshakeResult hs;
    EmsiResult rc;
    bool causeLogged = false;
    binkpSession_ = parts_.binkp &&
                    (called ? called->callsBinkp() || answererSpeaksBinkp() : callerSpeaksBinkp());
    for (;;) {
        const std::uint32_t flags = ourFlags(incoming);
        hs = HandshakeResult{};
        if (binkpSession_) {
            switch (parts_.binkp->handshake(hs, called, flags)) {
            case BinkpResult::Done:
                rc = EmsiResult::Done;
                break;
            case BinkpResult::CarrierLost:
                rc = EmsiResult::CarrierLost;
                break;
            case BinkpResult::TimedOut:
            case BinkpResult::Refused:
                rc = EmsiResult::TimedOut; // the cause is logged already
                causeLogged = true;
                break;
            }
            break;
        }
        rc = parts_.emsi.emsiHandshake(hs, called, flags);
        if (rc != EmsiResult::HandShakeText) break;
        logText(parts_.log, "Внешнее соединение"_cp);
        const std::size_t matched =
            hs.matchedPair > 0 ? static_cast<std::size_t>(hs.matchedPair) : 0;
        if (matched < handShake_.size()) static_cast<void>(handShake_[matched].process());
        if (!(options_.RetryAfterExtern && parts_.modem.carrier())) break;
        sessionReset(hs.password, hs.addresses);
    }

    switch (rc) {
    case EmsiResult::Done: {
        violation_ = false;
        IdentOutcome outcome =
            identOutcome(hs.addresses, parts_.emsi.ident().violations(), options_.PasswordAbort);
        if (outcome == IdentOutcome::TellViolator) {
            violation_ = true;
            tellViolator(hs.addresses);
        } else if (outcome == IdentOutcome::NoAddresses) {
            logText(parts_.log, "Нет допустимых AKA"_cp);
            break;
        } else {
            remoteMain_ = hs.addresses->front();
        }
        const std::uint32_t cps = minimumCps(incoming);
        setCpsMinimum(static_cast<int>(cps));
        sessionTransfers(hs.password, hs.ourFlags ? hs.ourFlags : ourFlags(incoming), called,
                         incoming, *hs.addresses, hs.remoteFlags);
        setCpsMinimum(0);
        break;
    }
    case EmsiResult::TimedOut:
        if (!causeLogged) logText(parts_.log, "Время хэндшейка истекло"_cp);
        break;
    case EmsiResult::CarrierLost:
        logText(parts_.log, "Связь прервалась"_cp);
        break;
    case EmsiResult::HandShakeText:
        break;
    }

    const std::int64_t length = static_cast<std::int64_t>(now() - sessionStart_);
    std::string first;
    if (hs.addresses && !hs.addresses->empty()) {
        std::string a = hs.addresses->front().text();
        if (a.size() > 63) a.resize(63);
        parts_.hooks.lastCall(a + ", " + STRTIME(length, false), incoming);
        first = a + ", ";
    }
    if (rc != EmsiResult::Done)
        logMessage(parts_.log, CP_FMT("Сессия не состоялась, %s%s", first.c_str(),
                                      STRTIME(length, false).c_str()));
    else
        logText(parts_.log, endLine(first, length, stats_));
    remoteMain_.reset();
    logText(parts_.log, "");
    parts_.log.flush();
    if (parts_.modem.carrier()) {
        parts_.screen.action("Кладу тpубку"_cp);
        parts_.modem.resetModem();
    }
    sessionReset(hs.password, hs.addresses);
    binkpSession_ = false;
    screenEnd();
    return rc;
}

void SessionDriver::sessionTransfers(const std::optional<std::string>& password,
                                     std::uint32_t flags, QueueEntry* called, bool incoming,
                                     AddressList& list, std::uint32_t remoteFlags) {
    const RemoteIdent& remote = parts_.emsi.ident().remote();
    rowText(9, 15, std::to_string(remote.waitingMail));
    rowText(9, 25, std::to_string(remote.waitingFiles));
    rowText(10, 15, std::to_string(parts_.emsi.announcedMail()));
    rowText(10, 25, std::to_string(parts_.emsi.announcedFiles()));

    const int variant = binkpSession_ ? 0 : chooseVariant(remoteFlags);
    if (variant < 0) {
        logText(parts_.log, "Нет совместимых протоколов"_cp);
        return;
    }
    logMessage(parts_.log,
               CP_FMT("Используем %s для обмена", binkpSession_ ? "binkp" : variantName(variant)));

    const QueueEntry& main = list.front();
    const std::string inbound = inboundFor(main);
    if (int rc = MAKEPATH(inbound))
        logMessage(parts_.log, CP_FMT("Невозможно создать каталог `%s' - %s", inbound.c_str(),
                                      errorText(rc).c_str()));
    const int minutes = incoming ? main.maxIncoming() : (called ? called->maxOutgoing() : 0);
    batch_.setSessionTime(sessionStart_, minutes * 60);
    batch_.setViolation(violation_);
    batch_.setRemoteSysop(remote.sysop.value_or(""));

    UniqueFile inpFile;
    std::FILE* inp = nullptr;
    std::string inpPath;
    if (auto p = parts_.outbound.filePath(main, "inp")) {
        inpPath = *p;
        MAKEFILEPATH(inpPath);
        inpFile.reset(fopenForWriting(inpPath, true, "w+"));
        inp = inpFile.get();
        if (!inp) {
            logMessage(parts_.log, CP_FMT("Невозможно создать файл `%s' - %s", inpPath.c_str(),
                                          errorText(errno).c_str()));
            logMessage(parts_.log, CP_FMT("%sПроцессы запустить будет невозможно", ""));
        }
    } else {
        logMessage(parts_.log, CP_FMT("%sПроцессы запустить будет невозможно",
                                      "OutBound не задан в конфигурации. "_cp));
    }
    RequestRemote requester;
    requester.main = main;
    requester.sysop = remote.sysop.value_or("");
    requester.protectedSession = parts_.emsi.ident().passwordSession();
    requester.listed = parts_.emsi.ident().listed();
    requester.connectSpeed = parts_.modem.connectSpeed();
    requester.connectText = parts_.modem.connectText().value_or("");
    parts_.hooks.requestRemote(requester);
    parts_.hooks.resetLimits();

    auto elapsed = [&] { return static_cast<std::uint32_t>(now() - sessionStart_); };
    bool asyncStarted = false;
    auto afterReceive = [&] {
        if (!inp || violation_) return;
        parts_.hooks.onlineItems(elapsed(), main, inp);
        if (parts_.hooks.startAsyncProcessor(password, flags, inp))
            asyncStarted = true;
        else
            parts_.hooks.processRequest(password, flags, inp);
    };

    parts_.modem.setTransferActive(true);
    bool done; // the transfers so far all went
    if (binkpSession_) {
        done = binkpTransfers(incoming, password, remoteFlags, list, inbound, inp, afterReceive);
    } else if (incoming) {
        done = receiver_.Get_Zmodem(inbound, inp, variant, violation_) == 0;
        if (done) {
            rowText(9, 60, "100%");
            afterReceive();
            done =
                batch_.sendBatch(true, password, remoteFlags, variant, list) == BatchResult::Done;
            if (done) rowText(10, 60, "100%");
        }
    } else {
        done = batch_.sendBatch(false, password, remoteFlags, variant, list) == BatchResult::Done;
        if (done) {
            rowText(10, 60, "100%");
            done = receiver_.Get_Zmodem(inbound, inp, variant, false) == 0;
            if (done) {
                rowText(9, 60, "100%");
                afterReceive();
            }
        }
    }
    parts_.modem.setTransferActive(false);

    if (parts_.modem.carrier()) {
        parts_.screen.action("Кладу тpубку"_cp);
        parts_.modem.resetModem();
    }
    if (!done && !incoming && called) {
        const int flavour = called->effectiveFlavour();
        if (flavour != Hold) generatePoll(parts_.outbound, *called, flavour);
    }
    bool completed = done;
    if ((remoteFlags & (F::HAT | F::HXT | F::HRQ | F::NRQ | F::NPU)) || inside(options_.zmh))
        completed = false;
    // A system that failed its password got only the reply: its request files were not sent.
    if (violation_) completed = false;
    if (asyncStarted) parts_.hooks.waitProcessor();
    parts_.hooks.saveLimits();
    if (inp) {
        parts_.hooks.afterItems(elapsed(), main, inp);
        inpFile.reset();
        if (::unlink(inpPath.c_str()) != 0)
            logMessage(parts_.log, CP_FMT("Hевозможно удалить `%s' - %s", inpPath.c_str(),
                                          errorText(errno).c_str()));
    }
    batch_.sessionCleanup(completed, list);
    remoteMain_.reset();
}

bool SessionDriver::binkpTransfers(bool incoming, const std::optional<std::string>& password,
                                   std::uint32_t remoteFlags, AddressList& list,
                                   const std::string& inbound, std::FILE* inp,
                                   const std::function<void()>& afterReceive) {
    Binkp& b = *parts_.binkp;
    b.beginTransfers(BinkpInbound{inbound, inp, violation_}, parts_.resume, sink_, stats_,
                     parts_.transferView);
    b.setTimeOver([this] { return batch_.sessionTimeOver(); }); // also in the middle of a file
    b.setCpsMinimum(minimumCps(incoming));
    // Both directions run at once. Answering, the caller's files (its requests among them)
    // are all taken before our request answers go; calling, after our batch.
    bool received = false;
    auto receive = [&] {
        received = true;
        if (b.receiveAll()) afterReceive();
    };
    if (incoming) gate_.before = receive;
    bool done = batch_.sendBatch(incoming, password, remoteFlags, 0, list) == BatchResult::Done;
    gate_.before = {};
    if (done && !received) afterReceive();
    b.endTransfers();
    b.setCpsMinimum(0);
    return done && !b.failed();
}

void SessionDriver::sessionReset(std::optional<std::string>& password,
                                 std::optional<AddressList>& list) {
    if (list) {
        batch_.sessionCleanup(false, *list);
        list.reset();
    }
    parts_.emsi.sessionReset(); // the violation list and the remote's identification
    password.reset();
    stats_ = TransferStats{};
    violation_ = false;
    batch_.setViolation(false);
}

} // namespace kolok
