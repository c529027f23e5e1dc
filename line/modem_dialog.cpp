// The modem dialogue half of the line: command strings, responses, initialisation, hang-up,
// answering, dialling and the connect result.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "core/helpers.h"
#include "core/timer.h"
#include "line/modem.h"
#include "line/modem_response.h"
#include "platform/cp866.h"

namespace kolok {

void Modem::setToday(int month, int day) {
    todayMonth_ = month;
    todayDay_ = day;
}

unsigned Modem::randomBelow(unsigned n) {
    if (n == 0) return 0;
    if (random_) return random_(n) % n;
    return static_cast<unsigned>(rng_() % n);
}

int Modem::todayMessage(int a, int b, int c) {
    int month = todayMonth_, day = todayDay_;
    if (month == 0) {
        std::time_t now = task_->clock().now();
        std::tm tm{};
        localtime_r(&now, &tm);
        month = tm.tm_mon + 1;
        day = tm.tm_mday;
    }
    int draw = static_cast<int>(randomBelow(b > 0 ? static_cast<unsigned>(b) : 0));
    return todayMessageIndex(a, b, c, draw, month, day);
}

CommandResult Modem::sendCommand(bool waitEcho, std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        switch (c) {
        case '^':
            setDtr(true);
            monitorAction(c);
            continue;
        case 'v':
            setDtr(false);
            monitorAction(c);
            continue;
        case '~':
            monitorAction(c);
            task_->delay(500);
            continue;
        case '`':
            monitorAction(c);
            task_->delay(100);
            continue;
        default:
            break;
        }
        // A CR comes back as CR LF, whether the text wrote it "|" or as the byte itself (the
        // configuration's "^r"); a LF left unread would start the next response.
        const std::uint8_t byte = c == '|' ? '\r' : static_cast<std::uint8_t>(c);
        if (putByte(false, byte) != PutResult::Sent) return CommandResult::NotTaken;
        count += byte == '\r' ? 2 : 1;
        if (settings_.Pause > 0) task_->delay(static_cast<std::uint32_t>(settings_.Pause));
    }
    if (!waitEcho) return CommandResult::Sent;
    Timer t(task_->clock());
    t.startTimer(kEchoWaitMs);
    for (std::size_t i = 0; i < count; ++i) {
        while (!hasByte())
            if (t.isTimeOut()) return CommandResult::NoEcho;
        getByte();
    }
    return CommandResult::Sent;
}

std::string Modem::readResponse(std::uint32_t timeoutMs) {
    ResponseCollector response;
    Timer t(task_->clock());
    t.startTimer(timeoutMs);
    while (!t.isTimeOut() && !response.complete()) {
        int b = getByte();
        if (b >= 0) response.add(static_cast<std::uint8_t>(b));
    }
    if (response.overflow())
        logMessage(*log_, CP_FMT("!Ответ модема длиннее %zu байт, лишнее пропущено",
                                 ResponseCollector::kLimit));
    return std::move(response.text());
}

ModemReply Modem::checkResponse() {
    return isAcceptedReply(trimResponse(readResponse(5000))) ? ModemReply::Ok : ModemReply::Failed;
}

ModemReply Modem::initModem() {
    purgeInput();
    resetLine();
    if (sendCommand(true, settings_.Init) != CommandResult::Sent) return ModemReply::Failed;
    return checkResponse();
}

ModemReply Modem::hangUp() {
    purgeInput();
    resetLine();
    if (sendCommand(true, settings_.OffHook) != CommandResult::Sent) return ModemReply::Failed;
    resetSpeed();
    return checkResponse();
}

ModemReply Modem::resetModem() {
    purgeInput();
    resetLine();
    ModemReply rc = ModemReply::Ok;
    for (int tries = 0; tries < 3 && carrier(); ++tries)
        rc = hangUp();
    resetSpeed();
    return rc;
}

ModemReply Modem::checkModem() {
    purgeInput();
    resetLine();
    ModemReply rc = ModemReply::Failed;
    for (int tries = 0; tries < 3 && rc != ModemReply::Ok; ++tries) {
        rc = initModem();
        if (rc != ModemReply::Ok) hangUp();
    }
    resetSpeed();
    return rc;
}

ConnectResult Modem::answer() {
    logMessage(*log_, CP_FMT("Отвечаю на звонок, %s", settings_.Answer.c_str()));
    if (!terminal_) view_->action("Ответ"_cp);
    static_cast<void>(sendCommand(true, settings_.Answer)); // the connect result tells
    ConnectResult result = waitConnect(0, kAnswering);
    if (result == ConnectResult::Connected && !terminal_ && connectSpeed() < settings_.MinInBound) {
        logText(*log_, "Hизкая скоpость соединения, положим тpубку"_cp);
        resetModem();
        result = ConnectResult::NoConnect;
    }
    return result;
}

ConnectResult Modem::dial(bool manual, int timeoutSeconds, std::string_view suffix,
                          std::string_view prefix, std::string_view number) {
    std::string command(prefix.empty() ? std::string_view(settings_.DialPref) : prefix);
    // The number comes from the nodelist: a line end or a control byte in it would end the
    // dial command and start another one, so those are not sent.
    for (char c : number)
        if (c != '|' && static_cast<unsigned char>(c) >= 0x20) command += c;
    command += suffix.empty() ? std::string_view(settings_.DialSuf) : suffix;
    if (terminal_)
        logMessage(*log_, CP_FMT("Набираю `%s'", command.c_str()));
    else
        view_->action("Набор номера"_cp);
    static_cast<void>(sendCommand(true, command)); // the connect result tells
    ConnectResult result = waitConnect(timeoutSeconds, manual ? kManual : kDialling);
    if (result == ConnectResult::Connected && !terminal_ &&
        connectSpeed() < settings_.MinOutBound) {
        logText(*log_, "Hизкая скоpость соединения, положим тpубку"_cp);
        resetModem();
        result = ConnectResult::NoConnect;
    }
    return result;
}

void Modem::connectByDcd() {
    resetSpeed();
    ActSuff = "Connect by high DCD";
    correction_ = false;
}

const char* Modem::countdownFormat(int mode, int index) const {
    static const char* const kDial[4] = {
        "Ожидание соединения %d сек."_cp, "Через %d сек. позвоним Yorvel`у ;-)"_cp,
        "Осталось %d сек. до очередной шутки ;-)"_cp, "До Нового Года осталось %d сек. :-)"_cp};
    static const char* const kAnswer[4] = {
        "Ожидание соединения %d сек."_cp, "Через %d сек. нам позвонит Yorvel ;-)"_cp,
        "Через %d сек. перезагрузка компьютера ;-)"_cp, "До Нового Года осталось %d сек. :-)"_cp};
    if (index < 0 || index > 3) index = 0;
    return mode == kAnswering ? kAnswer[index] : kDial[index];
}

void Modem::runJokes() {
    if (todayMessage(2, 2, 5) != 2) return;
    if (randomBelow(100) >= 10) return;
    static const char* const kJokes[] = {"Day of Tarnovik detected",
                                         "Nothing to do",
                                         "Wind0ze must die, Linux - rulezzz!",
                                         "Mustdie'95 - suxxx!",
                                         "Too low free memory",
                                         "Exeption c0000005 encountred",
                                         "Stack overflow. System halted.",
                                         "IJKL1034 kernel missing",
                                         "Garp, you aren`t right",
                                         "Where my keys?",
                                         "Firmware upgrade process start as detached session",
                                         "Connection thread start fault",
                                         "You modem don`t registered"};
    const std::size_t n = sizeof kJokes / sizeof kJokes[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (todayMessage(250, 30000, 5) != 2) continue;
        logMessage(*log_, CP_FMT("Ответ от модема `%s'", kJokes[i]));
        if (i == n - 1) {
            logMessage(*log_, "Please call 1-800-NO-COPY");
            logMessage(*log_, "All calls are confidential");
        }
        return;
    }
}

void Modem::aprilConnect(std::string& response) {
    if (todayMessage(2, 2, 5) != 2 || !BEGIN("Connect", response)) return;
    if (randomBelow(100) >= 10) return;
    std::size_t slash = response.find('/');
    if (slash != std::string::npos) response.resize(slash);
    auto maybe = [&] { return randomBelow(10) < 4; };
    if (maybe()) response += "/IRQ";
    if (maybe()) response += static_cast<char>('0' + randomBelow(10));
    if (maybe()) {
        response += "/V";
        response += static_cast<char>('1' + randomBelow(9));
        response += static_cast<char>('1' + randomBelow(9));
        if (maybe()) response += 'B';
    }
    if (maybe()) response += "/ARJ";
    if (maybe()) response += "/V35";
    if (maybe()) response += "/Kolok";
    if (maybe()) {
        response += '/';
        for (int i = 0; i < 3; ++i)
            response += static_cast<char>('A' + randomBelow(26));
    }
}

void Modem::logResult(ConnectResult result, int mode, const std::string& response) {
    const char* shown = response.size() <= 1 ? "<Ничего>"_cp : response.c_str();
    const char* what = mode == kAnswering ? "Ответ"_cp : "Набор"_cp;
    switch (result) {
    case ConnectResult::NoConnect:
        logMessage(*log_, CP_FMT("Нет соединения, %s", shown));
        break;
    case ConnectResult::Connected:
        logMessage(*log_, CP_FMT("Соединение %s, %s",
                                 correction_ ? "с коррекцией"_cp : "установлено"_cp, shown));
        break;
    case ConnectResult::Aborted:
        logMessage(*log_, CP_FMT("%s прерван по Esc/Ctrl-A", what));
        break;
    case ConnectResult::Ring:
        if (settings_.Collision) logText(*log_, "Входной звонок"_cp);
        break;
    case ConnectResult::TimedOut:
        logMessage(*log_, CP_FMT("Таймаут соединения, %s", shown));
        break;
    case ConnectResult::Forced:
        logMessage(*log_, CP_FMT("%s форсирован по Space", what));
        break;
    case ConnectResult::Special:
        logMessage(*log_, CP_FMT("Особое соединение, %s", shown));
        break;
    default:
        logMessage(*log_, CP_FMT("Не знаю - это чушь! ;-), %s", shown));
        break;
    }
}

ConnectResult Modem::waitConnect(int timeoutSeconds, int mode) {
    resetSpeed();
    if (timeoutSeconds <= 0) timeoutSeconds = settings_.Carrier;
    ActSuff.reset();
    correction_ = false;
    special_ = -1;

    // Countdown: the action line normally, a jumping window on the joke days or in the
    // terminal.
    const int index = todayMessage(2000, 30000, 4);
    const bool framed = index != 0 || terminal_;
    const std::string title = mode == kAnswering ? "Ответ"_cp : "Вызов"_cp;
    std::string format = framed ? countdownFormat(mode, index) : title + " %d сек."_cp;
    int shownSecs = -1, movedSecs = -1;
    auto countdown = [&](int secs) {
        if (secs == shownSecs) return;
        bool jump = framed && movedSecs >= 0 && movedSecs - secs >= 2;
        if (jump || movedSecs < 0) movedSecs = secs;
        shownSecs = secs;
        char text[160];
        std::snprintf(text, sizeof text, format.c_str(), secs);
        view_->countdownShow(framed ? " " + title + " " : title, text, framed, jump);
    };

    Timer t(task_->clock());
    t.startTimer(static_cast<std::uint64_t>(timeoutSeconds) * 1000);
    lastResponse_.clear();
    bool jokesDone = false;
    std::optional<ConnectResult> result; // none while waiting
    std::string response;
    auto pollKeys = [&] {
        switch (view_->checkAbortKey(mode == kManual ? 1 : 0)) {
        case 27:
            result = ConnectResult::Aborted;
            break;
        case 32:
            result = ConnectResult::Forced;
            break;
        default:
            break;
        }
    };

    while (!result) {
        while (!result && !t.isTimeOut() && !hasByte()) {
            if (!jokesDone) {
                jokesDone = true;
                runJokes();
            }
            pollKeys();
            if (!result) countdown(t.secsLeft());
        }
        if (result) break;
        if (t.isTimeOut()) {
            result = ConnectResult::TimedOut;
            break;
        }
        lastResponse_ = readResponse(1000);
        response = trimResponse(lastResponse_);
        if (response.empty()) continue;

        if (!terminal_) {
            special_ = specialConnectIndex(response, connect_);
            if (special_ >= 0) {
                result = ConnectResult::Special;
                break;
            }
        }
        aprilConnect(response);
        const ConnectVerdict verdict = judgeResponse(response, mode, corrections_);
        result = verdict.result;
        if (result == ConnectResult::Connected) {
            ActSpeed = verdict.speed;
            ActSuff = response;
            correction_ = verdict.correction;
            while (result == ConnectResult::Connected && !t.isTimeOut() && !carrier()) {
                pollKeys();
                if (result == ConnectResult::Connected) countdown(t.secsLeft());
                idle();
            }
            if (result == ConnectResult::Connected && !waitCarrier()) {
                logText(*log_, "Странно, нет сигнала DCD!"_cp);
                result = ConnectResult::NoConnect;
            }
        } else if (!result) {
            logMessage(*log_, CP_FMT("!Ответ от модема `%s'", response.c_str()));
        }
    }
    view_->countdownHide();

    const ConnectResult ended = *result;
    if (ended == ConnectResult::Aborted || ended == ConnectResult::TimedOut ||
        ended == ConnectResult::Forced) {
        // Back to command mode as far as the modem lets us; the result stands either way.
        static_cast<void>(sendCommand(false, "\r~\r"));
        static_cast<void>(checkResponse());
        static_cast<void>(sendCommand(true, "AT\r"));
        static_cast<void>(checkResponse());
    } else if (ended == ConnectResult::NoConnect || ended == ConnectResult::Ring) {
        static_cast<void>(sendCommand(true, settings_.DialAft));
    }
    logResult(ended, mode,
              ended == ConnectResult::TimedOut ? trimResponse(lastResponse_) : response);
    if (!terminal_) view_->action("");
    return ended;
}

} // namespace kolok
