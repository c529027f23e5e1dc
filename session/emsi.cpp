#include "session/emsi.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/helpers.h"
#include "core/log.h"
#include "core/port.h"
#include "core/product.h"
#include "line/pair_lists.h"
#include "mailflow/session_flags.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "session/emsi_item.h"
#include "ui/session_view.h"

namespace kolok {

namespace {
constexpr const char* kNotice = "FidoNet front-end mailer";
constexpr int kMaxTries = 6;

// The greeting of a special day ("!..."), empty on other days.
std::string dayGreeting() {
    int day = TODAYMESSAGE(2, 2, 5);
    return day ? greetingText(day) : "";
}

EmsiResult sendResult(SendResult r) {
    switch (r) {
    case SendResult::Sent:
        return EmsiResult::Done;
    case SendResult::TimedOut:
        return EmsiResult::TimedOut;
    case SendResult::CarrierLost:
        return EmsiResult::CarrierLost;
    }
    return EmsiResult::CarrierLost;
}

// The number of a result in the debug lines.
int logCode(EmsiResult r) {
    return static_cast<int>(r);
}

IdentOptions identOptions(const EmsiOptions& o) {
    IdentOptions i;
    if (!o.Address.empty()) i.mainAddress = o.Address.front();
    i.ownAddresses = o.Address;
    i.EMSIDebug = o.EMSIDebug;
    i.heartbeatMs = o.timings.heartbeatMs;
    i.clock = o.timings.clock;
    return i;
}
} // namespace

Emsi::Emsi(Port& port, Log& log, SessionView& view, IdentSystems& systems, EmsiOptions options,
           std::function<void()> hangUp)
    : port_(port), log_(log), view_(view), options_(std::move(options)), hangUp_(std::move(hangUp)),
      ident_(log, view, systems, identOptions(options_)), handshake_(clock()),
      random_(options_.seed ? options_.seed : static_cast<std::uint32_t>(std::time(nullptr))) {
    handShake_ = handShakeMatchers(options_.HandShake);
    // A heartbeat that did not go out shows in the wait that follows.
    ident_.heartbeat = [this] { static_cast<void>(emsiSendPacket(rest(), EMSI_HBT)); };
}

void Emsi::debug(const char* format, ...) {
    if (!options_.EMSIDebug) return;
    std::va_list args;
    va_start(args, format);
    logMessageV(log_, format, args);
    va_end(args);
}

void Emsi::label(const char* text) {
    view_.phaseLabel(text);
    debug("EMSI: %s", text);
}

bool Emsi::online() {
    return !aborted_ && port_.waitCarrier();
}

EmsiResult Emsi::sendText(std::uint64_t time, const std::string& text) {
    if (text.empty()) return EmsiResult::Done;
    return sendResult(
        port_.sendBlock(static_cast<std::uint32_t>(std::min<std::uint64_t>(time, 0xFFFFFFFFu)),
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data())));
}

// The pauses only give the remote time to answer: they end as soon as a byte is waiting.
void Emsi::pauseForByte(std::uint64_t ms) {
    Timer t(clock());
    t.startTimer(std::min<std::uint64_t>(ms, rest()));
    while (t.rest() > 0 && !port_.hasByte() && online())
        clock().sleep(options_.timings.pollMs);
}

void Emsi::emsiCountdown() {
    unsigned left = static_cast<unsigned>(handshake_.rest() / 1000);
    if (left != countdownShown_ && countdownOn_) {
        countdownShown_ = left;
        view_.countdown(left);
    }
    if (countdownOn_ && view_.checkAbortKey() == 27) {
        view_.abortNotice();
        if (hangUp_) hangUp_();
        aborted_ = true;
        view_.abortDone();
        countdownOn_ = false;
    }
}

EmsiResult Emsi::emsiSendPacket(std::uint64_t time, int packetCode) {
    std::string packet = emsiControlPacket(packetCode);
    EmsiResult rc = sendText(time, packet);
    if (rc != EmsiResult::Done)
        debug(CP_FMT("EMSI: Hе смогли послать %s - %d", packet.c_str(), logCode(rc)));
    else
        debug(CP_FMT("EMSI: Послали %s", packet.c_str()));
    return rc;
}

int Emsi::emsiScan(std::uint64_t time, int mode, std::optional<Buffer>* packet) {
    detector_.reset();
    if (mode == 0)
        for (Pair& m : handShake_)
            m.reset();
    Timer t(clock());
    t.startTimer(time);
    while (t.rest() > 0 && online()) {
        int c = port_.getByte();
        if (c >= 0) {
            int code = detector_.feed(static_cast<std::uint8_t>(c));
            if (code == EMSI_DAT) {
                debug("%s", "EMSI: Пpием тела EMSI_DAT"_cp);
                DatBodyReader reader;
                while (t.rest() > 0 && online() && reader.state() != DatBodyReader::Complete &&
                       reader.state() != DatBodyReader::BadLength) {
                    int b = port_.getByte();
                    if (b >= 0)
                        reader.feed(static_cast<std::uint8_t>(b));
                    else
                        emsiCountdown();
                }
                bool good = false;
                if (reader.state() == DatBodyReader::Length) {
                    debug("%s", "EMSI: Пpием тела EMSI_DAT pазмеp длинны не 4"_cp);
                } else if (reader.state() == DatBodyReader::BadLength) {
                    debug("%s", "EMSI: Пpием тела EMSI_DAT длина не в хексас"_cp);
                } else if (reader.state() == DatBodyReader::Body) {
                    debug(CP_FMT("EMSI: Пpием тела EMSI_DAT коpоткий пакет, надо %d, пpиняли %d",
                                 static_cast<int>(reader.expected()),
                                 static_cast<int>(reader.received())));
                } else {
                    emsiLogPacket("From", 0, reader.packet());
                    std::string got, computed;
                    if (!reader.checkCrc(got, computed)) {
                        debug(CP_FMT("EMSI: Пpием тела EMSI_DAT ошибка CRC `%s' вместо `%s'",
                                     got.c_str(), computed.c_str()));
                    } else {
                        debug("%s", "EMSI: Пpием тела EMSI_DAT - пакет пpинят"_cp);
                        good = true;
                    }
                }
                if (good && packet) {
                    *packet = reader.packet();
                    return EMSI_DAT;
                }
                return EMSI_NONE;
            }
            if (code != EMSI_NONE) return code;
            if (mode == 0)
                if (const int i = feedPairs(handShake_, static_cast<unsigned char>(c)); i >= 0) {
                    matchedPair_ = i;
                    return EMSI_HANDSHAKE;
                }
        }
        emsiCountdown();
    }
    return EMSI_NONE;
}

std::string Emsi::maybeReversed(std::string text) {
    if (std::uniform_int_distribution<int>(0, 99)(random_) < 25)
        std::reverse(text.begin(), text.end());
    return text;
}

EmsiResult Emsi::emsiBuildDat(const std::vector<FIDOAddress>* addresses,
                              const std::optional<std::string>& password, std::uint32_t files,
                              std::uint32_t mail, std::uint32_t flags, std::uint64_t time) {
    debug("%s", "EMSI: Посылаем EMSI_DAT"_cp);
    trafficMail_ = mail;
    trafficFiles_ = files;
    DatContent c;
    const std::vector<FIDOAddress>& list = addresses ? *addresses : options_.Address;
    std::string joined;
    for (const FIDOAddress& a : list) {
        std::string t = a.text();
        if (t.size() > 64) t.resize(64);
        c.addresses.push_back(t);
        joined += (joined.empty() ? "" : ",") + t;
    }
    if (addresses && substitutionNoted_) {
        logMessage(log_, CP_FMT("Подставляем АКА %s", joined.c_str()));
        substitutionNoted_ = false;
    }
    if (password) c.password = *password;
    c.flags = flags;
    c.humanCaller = humanCaller_;
    c.mail = mail;
    c.files = files;
    std::time_t now = clock().now();
    std::tm tm{};
    localtime_r(&now, &tm);
    c.trx = static_cast<std::uint32_t>(now + tm.tm_gmtoff);
    std::string greeting = options_.specialDay ? options_.specialDay() : dayGreeting();
    bool special = !greeting.empty();
    if (special && greeting.front() == '!') greeting.erase(0, 1);
    c.greeting = greeting;
    auto text = [&](const std::string& s) { return special ? maybeReversed(s) : s; };
    c.name = text(product::kTitle);
    c.version = text(product::kVersion);
    c.serial = text(product::kSerial);
    c.system = text(options_.System);
    c.place = text(options_.Place);
    c.sysop = text(options_.SysOp);
    c.phone = text(options_.Phone);
    c.speed = text(options_.Speed);
    c.nodeFlags = text(options_.Flags);
    Buffer b = emsiBuildDatPacket(c);
    emsiLogPacket("To", 2, b);
    EmsiResult rc = sendResult(
        port_.sendBlock(static_cast<std::uint32_t>(std::min<std::uint64_t>(time, 0xFFFFFFFFu)),
                        b.length(), b.data()));
    if (rc != EmsiResult::Done) {
        debug(CP_FMT("EMSI: EMSI_DAT не послан - %d", logCode(rc)));
        return rc;
    }
    emsiCountdown();
    debug("%s", "EMSI: EMSI_DAT послан"_cp);
    return EmsiResult::Done;
}

void Emsi::emsiLogPacket(const char* direction, std::size_t first, const Buffer& buffer) {
    if (options_.EMSILog.empty()) return;
    MAKEFILEPATH(options_.EMSILog);
    const UniqueFile file(std::fopen(options_.EMSILog.c_str(), "ab"));
    std::FILE* f = file.get();
    if (!f) {
        logMessage(log_, CP_FMT("Невозможно открыть `%s' - %s", options_.EMSILog.c_str(),
                                errorText(errno).c_str()));
        return;
    }
    std::time_t now = clock().now();
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string text =
        emsiHidePassword(buffer.view().substr(std::min<std::size_t>(first, buffer.length())));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // Control bytes of the remote as in the main log ("^" and the byte plus 0x40, DEL "^?"):
    // viewing the record must not replay them to a terminal.
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            shown += c;
            continue;
        }
        shown += '^';
        shown += u == 0x7F ? '?' : static_cast<char>(u + 0x40);
    }
    text = std::move(shown);
    std::fprintf(f, "%02d/%02d/%02d %02d:%02d:%02d %4s `", tm.tm_mday, tm.tm_mon + 1, tm.tm_year,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, direction);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputs("'\n", f);
}

EmsiResult Emsi::emsiPhase1Answer(std::uint64_t time) {
    Timer t(clock());
    t.startTimer(time);
    label("Фаза I/Ответ"_cp);
    const std::string crlflf = "\r\n\n";
    auto send = [&](const std::string& s) { return sendText(t.rest(), s); };
    EmsiResult rc;
    std::string greeting = options_.specialDay ? options_.specialDay() : dayGreeting();
    if (!greeting.empty() && (rc = send(crlflf + greeting)) != EmsiResult::Done) return rc;
    if ((rc = send(crlflf + product::kTitle + "/" + product::kSerial + " " + product::kVersion +
                   " " + kNotice + crlflf)) != EmsiResult::Done)
        return rc;
    std::string main = options_.Address.empty() ? std::string() : options_.Address.front().text();
    if ((rc = send(main + ", " + options_.System + ", " + options_.SysOp + crlflf)) !=
        EmsiResult::Done)
        return rc;
    HumanCaller h = options_.humanCaller ? options_.humanCaller() : HumanCaller::MailOnly;
    humanCaller_ = false;
    std::string line;
    if (h == HumanCaller::MailOnly)
        line = "This system is MAIL ONLY. Please hangup.";
    else if (h == HumanCaller::NotNow)
        line = "Only MAIL processing at this time. Please call later.";
    else if (port_.actSpeed() < options_.MinBaud)
        line = "Sorry, your modem too slow for access to BBS. Please hangup.";
    else {
        line = "Human caller alowed. Please press ESC twice for access to BBS.";
        humanCaller_ = true;
    }
    if ((rc = send(line)) != EmsiResult::Done || (rc = send(crlflf)) != EmsiResult::Done) return rc;
    while (t.rest() > 0 && online()) {
        if ((rc = emsiSendPacket(t.rest(), EMSI_REQ)) != EmsiResult::Done) return rc;
        int code = emsiScan(t.rest(), 0, nullptr);
        if (code == EMSI_INQ) return EmsiResult::Done;
        if (code == EMSI_HANDSHAKE) return EmsiResult::HandShakeText;
        emsiCountdown();
    }
    return t.rest() == 0 ? EmsiResult::TimedOut : EmsiResult::CarrierLost;
}

EmsiResult Emsi::emsiPhase1Call(std::uint64_t time) {
    Timer t(clock());
    t.startTimer(time);
    label("Фаза I/Вызов"_cp);
    debug("%s", "EMSI: Шлем ` \\r'"_cp);
    EmsiResult rc;
    while (t.rest() > 0 && !port_.hasByte() && online()) {
        if ((rc = sendText(t.rest(), " \r")) != EmsiResult::Done) return rc;
        emsiCountdown();
        if (!port_.hasByte())
            pauseForByte(std::min<std::uint64_t>(options_.timings.pauseMs, t.rest()));
        emsiCountdown();
    }
    while (t.rest() > 0 && online()) {
        int code = emsiScan(t.rest(), 0, nullptr);
        if (code == EMSI_HANDSHAKE) return EmsiResult::HandShakeText;
        if (code == EMSI_REQ) return emsiSendPacket(t.rest(), EMSI_INQ);
        if ((rc = emsiSendPacket(t.rest(), EMSI_INQ)) != EmsiResult::Done ||
            (rc = emsiSendPacket(t.rest(), EMSI_INQ)) != EmsiResult::Done ||
            (rc = sendText(t.rest(), "\r")) != EmsiResult::Done)
            return rc;
        emsiCountdown();
        if (!port_.hasByte())
            pauseForByte(std::min<std::uint64_t>(options_.timings.pauseMs, t.rest()));
        emsiCountdown();
    }
    return t.rest() == 0 ? EmsiResult::TimedOut : EmsiResult::CarrierLost;
}

EmsiResult Emsi::emsiSendData(const std::vector<FIDOAddress>* addresses,
                              const std::optional<std::string>& password, std::uint32_t flags,
                              std::uint32_t files, std::uint32_t mail) {
    label("Фаза II/Пеpедача"_cp);
    substitutionNoted_ = true;
    int tries = 0;
    Timer t1(clock()), t2(clock());
    t1.startTimer(rest());
    for (;;) { // send
        emsiCountdown();
        if (!online()) {
            debug("%s", "EMSI: Hет CD в пpиводе"_cp);
            return EmsiResult::CarrierLost;
        }
        if (EmsiResult rc = emsiBuildDat(addresses, password, files, mail, flags, t1.rest());
            rc != EmsiResult::Done)
            return rc;
        if (++tries > kMaxTries) {
            debug("%s", "EMSI: Слишком много попыток"_cp);
            return EmsiResult::TimedOut;
        }
        t2.startTimer(options_.timings.retryMs);
        for (;;) { // wait
            emsiCountdown();
            if (!online()) {
                debug("%s", "EMSI: Hет CD а пpиводе"_cp);
                return EmsiResult::CarrierLost;
            }
            int code = emsiScan(minTimer(t1, t2), 1, nullptr);
            if (code == EMSI_ACK) {
                debug("%s", "EMSI: Hоpмальное завеpшение"_cp);
                return EmsiResult::Done;
            }
            emsiCountdown();
            if (t1.rest() == 0) {
                debug("%s", "EMSI: t1 таймаут"_cp);
                return EmsiResult::TimedOut;
            }
            if (code == EMSI_NAK) { // the remote asks for the packet again: at once
                debug("%s", "EMSI: Получен EMSI_NAK, повтоp"_cp);
                break;
            }
            if (t2.rest() == 0) {
                debug("%s", "EMSI: t2 таймаут"_cp);
                break;
            }
            debug("%s", "EMSI: Повтоp ожидания"_cp);
        }
    }
}

EmsiResult Emsi::emsiReceiveData(bool reqFirst, std::optional<Buffer>& packet) {
    label("Фаза II/Пpием"_cp);
    packet.reset();
    int tries = 0;
    Timer t1(clock()), t2(clock());
    t2.startTimer(options_.timings.retryMs);
    t1.startTimer(rest());
    auto noCarrier = [&] {
        debug("%s", "EMSI: Hет CD в пpиводе"_cp);
        return EmsiResult::CarrierLost;
    };
    for (;;) { // next attempt
        if (!online()) return noCarrier();
        if (++tries > kMaxTries) {
            debug("%s", "EMSI: Слишком много попыток"_cp);
            return EmsiResult::TimedOut;
        }
        bool scanOnly = false;
        if (tries == 1) {
            if (reqFirst) {
                if (EmsiResult rc = emsiSendPacket(t1.rest(), EMSI_REQ); rc != EmsiResult::Done)
                    return rc;
            } else {
                scanOnly = true;
            }
        } else {
            emsiCountdown();
            if (EmsiResult rc = emsiSendPacket(t1.rest(), EMSI_NAK); rc != EmsiResult::Done)
                return rc;
        }
        bool again = false;
        while (!again) {
            if (!scanOnly) { // step 4: T2 starts again
                if (!online()) return noCarrier();
                t2.startTimer(options_.timings.retryMs);
            }
            scanOnly = false;
            for (;;) { // step 5
                if (!online()) return noCarrier();
                emsiCountdown();
                int code = emsiScan(minTimer(t1, t2), 1, &packet);
                if (t1.rest() == 0 && code != EMSI_DAT) {
                    debug("%s", "EMSI: t2 таймаут"_cp);
                    return EmsiResult::TimedOut;
                }
                emsiCountdown();
                if (code == EMSI_DAT && packet) {
                    for (int i = 0; i < 2; ++i)
                        if (EmsiResult rc = emsiSendPacket(t1.rest(), EMSI_ACK);
                            rc != EmsiResult::Done)
                            return rc;
                    emsiCountdown();
                    debug("%s", "EMSI: Выполено ноpмально"_cp);
                    return EmsiResult::Done;
                }
                if (t2.rest() == 0) {
                    debug("%s", "EMSI: t1 таймаут"_cp);
                    again = true;
                    break;
                }
                if (code == EMSI_HBT) break; // T2 starts again
                // The remote's own REQ, INQ, ACK or NAK: it is busy with its side; keep waiting.
                if (code == EMSI_REQ || code == EMSI_INQ || code == EMSI_ACK || code == EMSI_NAK)
                    continue;
                again = true; // a bad packet or nothing: NAK
                break;
            }
        }
    }
}

EmsiResult Emsi::emsiIdentAnswer(HandshakeResult& out, std::uint32_t ourFlags) {
    std::optional<Buffer> packet;
    if (EmsiResult rc = emsiReceiveData(true, packet); rc != EmsiResult::Done) return rc;
    if (!packet) {
        logMessage(log_, "%s", "Идентификация не прошла"_cp);
        return EmsiResult::Done;
    }
    ident_.parseDat(out.password, nullptr, true, out.addresses, out.remoteFlags, packet->view());
    std::uint32_t chosen = emsiChooseProtocol(out.remoteFlags, port_.hardFlow());
    std::uint32_t flags = (ourFlags & ~SessionFlags::kTransfer) | chosen;
    out.remoteFlags = (out.remoteFlags & ~SessionFlags::kTransfer) | chosen;
    std::uint32_t mail = 0, files = 0;
    std::optional<std::string> password;
    const std::vector<FIDOAddress>* present = nullptr;
    if (out.addresses)
        for (const QueueEntry& e : *out.addresses) {
            mail += entryMailTotal(e);
            files += entryFilesTotal(e);
            if (!password && e.password) password = e.password;
            if (!present && !e.addresses.empty()) present = &e.addresses;
        }
    if (!out.addresses || out.addresses->empty() || ident_.violations()) flags |= SessionFlags::HAT;
    out.ourFlags = flags;
    return emsiSendData(present, password, flags, files, mail);
}

EmsiResult Emsi::emsiIdentCall(HandshakeResult& out, const QueueEntry& called,
                               std::uint32_t ourFlags) {
    const std::vector<FIDOAddress>* present =
        called.addresses.empty() ? nullptr : &called.addresses;
    const std::optional<std::string>& password = called.password;
    out.ourFlags = ourFlags;
    if (EmsiResult rc = emsiSendData(present, password, ourFlags, entryFilesTotal(called),
                                     entryMailTotal(called));
        rc != EmsiResult::Done)
        return rc;
    std::optional<Buffer> packet;
    if (EmsiResult rc = emsiReceiveData(false, packet); rc != EmsiResult::Done) return rc;
    if (!packet) {
        logMessage(log_, "%s", "Идентификация не прошла"_cp);
        return EmsiResult::Done;
    }
    ident_.parseDat(out.password, &called, false, out.addresses, out.remoteFlags, packet->view());
    if (out.addresses && !out.addresses->empty() && !addressListHas(*out.addresses, called)) {
        ident_.dropList(out.addresses);
        logMessage(log_, CP_FMT("Странно! Адреса %s нет в списке AKA", called.text().c_str()));
    }
    return EmsiResult::Done;
}

EmsiResult Emsi::emsiHandshake(HandshakeResult& out, const QueueEntry* called,
                               std::uint32_t ourFlags) {
    view_.handshakeBegin();
    countdownShown_ = 0;
    countdownOn_ = true;
    aborted_ = false;
    matchedPair_ = -1;
    handshake_.startTimer(options_.WaitMailer);
    emsiCountdown();
    ident_.dropList(out.addresses);
    out.ourFlags = ourFlags;
    EmsiResult rc = called ? emsiPhase1Call(rest()) : emsiPhase1Answer(rest());
    if (rc == EmsiResult::HandShakeText) out.matchedPair = matchedPair_;
    if (rc == EmsiResult::Done)
        rc = called ? emsiIdentCall(out, *called, ourFlags) : emsiIdentAnswer(out, ourFlags);
    view_.handshakeEnd();
    handshake_.endTimer();
    return rc;
}

void Emsi::sessionReset() {
    humanCaller_ = false;
    ident_.reset();
}

} // namespace kolok
