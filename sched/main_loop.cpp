#include "sched/main_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "config/change_watch.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "line/modem.h"
#include "line/modem_response.h"
#include "mailflow/queue.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "sched/schedule.h"

namespace kolok {

namespace {

// The built-in keys, by their names in the key table.
struct BuiltInKeys {
    int ctrlQ = keyCode("ctrl-q"), up = keyCode("ctrl-uparrow"), down = keyCode("ctrl-downarrow"),
        insert = keyCode("insert"), altM = keyCode("alt-m"), altT = keyCode("alt-t"),
        altI = keyCode("alt-i"), space = ' ', altQ = keyCode("alt-q"), altD = keyCode("alt-d"),
        altV = keyCode("alt-v"), altA = keyCode("alt-a"), altX = keyCode("alt-x"),
        altP = keyCode("alt-p"), altS = keyCode("alt-s"), altG = keyCode("alt-g"),
        altC = keyCode("alt-c");
};

const BuiltInKeys& builtIn() {
    static const BuiltInKeys keys;
    return keys;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

MainLoopOptions mainLoopOptions(const Settings& s) {
    MainLoopOptions o;
    o.EmptyExit = s.misc.EmptyExit;
    o.ReScan = s.misc.ReScan;
    o.CircleMax = s.misc.CircleMax;
    o.CircleMin = s.misc.CircleMin;
    o.ScanBefore = s.ScanBefore();
    o.ScanAfter = s.ScanAfter();
    o.Alarm = s.misc.Alarm;
    o.flags = s.process.Flag;
    o.keys = s.keys;
    return o;
}

// ---------------------------------------------------------------- ModemLoopLine

bool ModemLoopLine::carrier() {
    return modem_.carrier();
}
bool ModemLoopLine::hasByte() {
    return modem_.hasByte();
}
std::string ModemLoopLine::readResponse(std::uint32_t ms) {
    return modem_.readResponse(ms);
}
void ModemLoopLine::connectByDcd() {
    modem_.connectByDcd();
}
ModemReply ModemLoopLine::checkModem() {
    return modem_.checkModem();
}
ModemReply ModemLoopLine::resetModem() {
    return modem_.resetModem();
}
CommandResult ModemLoopLine::sendCommand(bool echo, std::string_view text) {
    return modem_.sendCommand(echo, text);
}

// ---------------------------------------------------------------- RescanTimer

void RescanTimer::rescanNow() {
    queue_.rescan();
    scanned_ = true;
    timer_.start(std::uint64_t{seconds_} * 1000);
}

// ---------------------------------------------------------------- MainLoop

std::uint32_t pauseSeed(std::uint64_t ms, std::int64_t now, std::uint32_t pid) {
    // The process number spread over all bits (an odd multiplier keeps different numbers
    // different), so that equal clocks still give different seeds.
    return static_cast<std::uint32_t>(ms ^ static_cast<std::uint64_t>(now)) ^ (pid * 2654435761u);
}

MainLoop::MainLoop(MainLoopOptions options, Log& log, Queue& queue, RescanTimer& rescan,
                   EventKeys& actions, Schedule* schedule, LoopLine& line, SessionRunner& session,
                   CfgFileList* watch, LoopClock& clock, MainLoopView& view, MainLoopHooks hooks)
    : options_(std::move(options)), log_(log), queue_(queue), rescan_(rescan), actions_(actions),
      schedule_(schedule), line_(line), session_(session), watch_(watch), clock_(clock),
      view_(view), hooks_(std::move(hooks)),
      rng_(pauseSeed(clock.ms(), clock.now(), static_cast<std::uint32_t>(::getpid()))),
      pauseTimer_(clock), watchTimer_(clock) {
    if (options_.CircleMin > options_.CircleMax) std::swap(options_.CircleMin, options_.CircleMax);
    buildKeyTable();
}

int MainLoop::mainLoop() {
    answerRequest_.reset();
    exitRequest_ = false;
    quickPause_ = false;
    modemCheck_ = false;
    watchTimer_.start(options_.watchMs);
    for (;;) {
        if (options_.stop && options_.stop()) return options_.stopExit;
        if (int rc = pass(); rc >= 0) return rc;
    }
}

unsigned MainLoop::circleMs() {
    std::uniform_int_distribution<unsigned> d(options_.CircleMin, options_.CircleMax);
    return d(rng_) * 1000u;
}

void MainLoop::startPause(bool circle) {
    pauseTimer_.start(circle ? circleMs() : 1000);
}

void MainLoop::beep() {
    if (options_.Alarm) view_.tone(2048, 250);
}

void MainLoop::showLastCall() {
    if (auto last = session_.lastCall(); last && !last->text.empty())
        view_.lastCall(last->answered, last->text);
}

int MainLoop::runFlags() {
    for (const SchedRecord& flag : options_.flags) {
        if (!flag.Name || !fileExists(*flag.Name)) continue;
        logMessage(log_, CP_FMT("Обнаpужен флаг `%s'", flag.Name->c_str()));
        const int rc = actions_.doEventKey(-1, false, flag);
        // Deleted before a non-zero result ends the run: a flag that asks for an exit must
        // not end the next run again.
        if (std::remove(flag.Name->c_str()) != 0 && errno != ENOENT)
            logMessage(log_, CP_FMT("Hевозможно удалить `%s' - %s", flag.Name->c_str(),
                                    errorText(errno).c_str()));
        if (rc != 0) return rc;
    }
    return 0;
}

void MainLoop::aprilJoke() {
    const std::time_t t = clock_.now();
    std::tm tm{};
    ::localtime_r(&t, &tm);
    if (tm.tm_mon != 3 || tm.tm_mday != 1) return;
    const int draw = static_cast<int>(rng_() % 30000u);
    if (todayMessageIndex(500, 30000, 4, draw, tm.tm_mon + 1, tm.tm_mday) != 2) return;
    static const char kLetters[] = "ICFNH";
    logMessage(log_, CP_FMT("%cLO для %d:%d/%d создано", kLetters[rng_() % 5],
                            static_cast<int>(1 + rng_() % 6), static_cast<int>(1 + rng_() % 9999),
                            static_cast<int>(1 + rng_() % 999)));
}

void MainLoop::showNextEvent() {
    if (!schedule_) return;
    const SchedRecord* next = schedule_->nextEvent();
    if (!next) return;
    view_.nextEvent(next->Name.value_or(""), scheduleTimeText(*next));
}

int MainLoop::pass() {
    // 1. The last call or answer.
    showLastCall();

    // 2. An empty queue. The first pass scans the outbound before it judges: the queue is
    // empty until the first rescan, whatever waits in the outbound.
    if (options_.EmptyExit != 0) {
        if (!rescan_.scanned()) rescan_.rescanNow();
        if (queue_.empty()) {
            logText(log_, "Очередь пустая - выход в Linux"_cp);
            return static_cast<int>(options_.EmptyExit);
        }
    }

    // 3. The configuration watch.
    if (watchTimer_.timedOut()) {
        if (watch_ && watch_->needReRead(&log_)) return 3;
        watchTimer_.start(options_.watchMs);
    }

    // 4. Flag files.
    if (int rc = runFlags(); rc != 0) return rc;

    // 5. The modem after a session.
    if (modemCheck_) {
        modemCheck_ = false;
        view_.action("Проверка модема"_cp);
        if (line_.checkModem() != ModemReply::Ok) {
            logText(log_, "Hевозможно проинициализировать модем, стоп."_cp);
            return 1;
        }
        view_.action("");
    }

    // 6. The April-first line.
    aprilJoke();

    // 7. Schedule events.
    if (schedule_) {
        const int rc = schedule_->runDueEvents(
            [&](SchedRecord& e) { return actions_.doEventKey(queue_.cursor(), true, e); });
        if (rc != 0) return rc;
        showNextEvent();
    }

    // 8. Rescan.
    if (rescan_.due()) rescan_.rescanNow();

    // 9. The pause.
    if (int rc = pause(); rc >= 0) return rc;

    // 10. Answer or call.
    return afterPause();
}

int MainLoop::pause() {
    startPause(!quickPause_);
    unsigned shown = ~0u;
    while (!pauseTimer_.timedOut() && !answerRequest_) {
        if (const unsigned s = pauseTimer_.secondsLeft(); s != shown) {
            shown = s;
            char text[64];
            std::snprintf(text, sizeof text, CP_FMT("Пауза %u сек.", s));
            view_.action(text);
        }
        clock_.idle();
        if (options_.stop && options_.stop()) return options_.stopExit;
        if (view_.keyWaiting())
            if (int rc = key(view_.keyGet()); rc >= 0) return rc;
        if (!answerRequest_) watchLine();
    }
    return -1;
}

int MainLoop::key(int code) {
    cursorMove_ = 0;
    if (builtInKey(code)) {
        if (exitRequest_) return 0;
        if (cursorMove_ != 0) {
            queue_.moveCursor(cursorMove_);
            queue_.drawQueue();
        }
        return -1;
    }
    for (const SchedRecord& k : options_.keys)
        if (k.Code == static_cast<std::int16_t>(code)) {
            const int rc = actions_.doEventKey(-1, false, k);
            return rc != 0 ? rc : -1;
        }
    beep();
    return -1;
}

bool MainLoop::builtInKey(int code) {
    for (const Pair& p : keyTable_)
        if (p.matchesKey(code)) {
            static_cast<void>(p.process());
            return true;
        }
    return false;
}

void MainLoop::buildKeyTable() {
    const BuiltInKeys& k = builtIn();
    auto add = [this](int key, std::function<void()> f) {
        keyTable_.emplace_back(static_cast<std::int32_t>(key), std::move(f), &log_);
    };
    add(k.ctrlQ, [this] {
        quickPause_ = !quickPause_;
        startPause(!quickPause_);
    });
    add(k.up, [this] { cursorMove_ = -1; });
    add(k.down, [this] { cursorMove_ = 1; });
    add(k.insert, [this] { view_.help(); });
    add(k.altM, [this] {
        if (view_.inputBox(65, modemText_, " Введите строку для передачи в модем "_cp) == 0) {
            static_cast<void>(line_.sendCommand(true, modemText_)); // the operator sees the reply
            logMessage(log_, CP_FMT("Строка в модем `%s'", modemText_.c_str()));
        }
    });
    add(k.altT, [this] {
        view_.terminalMode();
        line_.resetModem();
        static_cast<void>(line_.checkModem());
        rescan_.makeDue();
        startPause(true);
    });
    add(k.altI, [this] {
        logText(log_, "Инициализация модема"_cp);
        static_cast<void>(line_.checkModem());
    });
    add(k.space, [this] { pauseTimer_.expire(); });
    add(k.altQ, [this] { rescan_.rescanNow(); });
    add(k.altD, [this] {
        if (hooks_.dump) hooks_.dump();
    });
    add(k.altV, [this] {
        view_.browseQueue();
        startPause(true);
    });
    add(k.altA, [this] {
        logText(log_, "Ручной ответ на звонок"_cp);
        answerRequest_ = IncomingCall::Ring;
    });
    add(k.altX, [this] {
        logText(log_, "!Нажат Alt-X, конец pаботы! :-("_cp);
        exitRequest_ = true;
    });
    add(k.altP, [this] {
        view_.pollDialog();
        rescan_.rescanNow();
    });
    add(k.altS, [this] {
        view_.sendDialog();
        rescan_.rescanNow();
    });
    add(k.altG, [this] {
        view_.requestDialog();
        rescan_.rescanNow();
    });
    add(k.altC, [this] {
        if (hooks_.heapReport) hooks_.heapReport();
    });
}

void MainLoop::watchLine() {
    if (line_.carrier()) {
        logText(log_, "Обнаружен DCD, начинаем сессию"_cp);
        answerRequest_ = IncomingCall::Carrier;
        line_.connectByDcd();
        return;
    }
    if (!line_.hasByte()) return;
    const std::string response = trimResponse(line_.readResponse(5000));
    if (equalNoCase(response, "RING"))
        answerRequest_ = IncomingCall::Ring;
    else if (response.size() > 1)
        logMessage(log_, CP_FMT("От модема получено `%s'", response.c_str()));
}

int MainLoop::afterPause() {
    if (answerRequest_) {
        const SessionOutcome rc = session_.answer(*answerRequest_);
        if (rc == SessionOutcome::ModemFailed) {
            logText(log_, "Ошибка в модеме пpи ответе! Стоп."_cp);
            return 1;
        }
        answerRequest_.reset();
        modemCheck_ = true;
        if (rc == SessionOutcome::Ran && options_.ScanAfter) rescan_.makeDue();
        return -1;
    }
    if (queue_.cursor() < 0) {
        quickPause_ = false;
        return -1;
    }
    // The entry to call: from the cursor on, the first that may be called now, a crash one
    // while crash mail waits.
    QueueEntry* entry = queue_.nextToCall();
    queue_.drawQueue();
    if (!entry) {
        quickPause_ = false;
        return -1;
    }
    if (options_.ScanBefore) {
        queue_.scanEntry(*entry, true);
        if (entry->isEmpty()) {
            logMessage(log_, CP_FMT("!Уже все пеpедано на %s", entry->text().c_str()));
            queue_.remove(static_cast<std::size_t>(queue_.cursor()));
            queue_.drawQueue();
            return -1;
        }
    }
    const FIDOAddress called = *entry;
    const SessionOutcome rc = session_.call(*entry);
    if (rc == SessionOutcome::ModemFailed) {
        logText(log_, "Ошибка в модеме пpи вызове! Стоп."_cp);
        return 1;
    }
    queue_.findCrashPending();
    queue_.advance();
    modemCheck_ = true;
    if (rc == SessionOutcome::Ran && options_.ScanAfter) rescan_.makeDue();
    queue_.drawQueue();
    if (const QueueEntry* after = queue_.find(called); after && after->triesExhausted())
        logMessage(log_, CP_FMT("Адpес %s ненабиpаем", after->text().c_str()));
    return -1;
}

} // namespace kolok
