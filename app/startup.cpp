#include "app/startup.h"

#include "app/diagnostic_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include "app/programs_setup.h"
#include "app/session_setup.h"
#include "app/terminal_setup.h"
#include "config/config_reader.h"
#include "config/password_file.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "core/log_server.h"
#include "core/log_view.h"
#include "core/mtask.h"
#include "core/product.h"
#include "core/regex.h"
#include "line/line_factory.h"
#include "line/pair_lists.h"
#include "mailflow/generate.h"
#include "mailflow/mail_flow.h"
#include "mailflow/queue.h"
#include "nodelist/lookup.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/profile_file.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "sched/main_loop.h"
#include "sched/schedule.h"
#include "sched/session_runner.h"
#include "ui/mail_dialogs.h"
#include "ui/main_screen.h"
#include "ui/profile.h"

namespace kolok {

namespace {

std::string format(const char* fmt, const char* a) {
    char block[4096];
    std::snprintf(block, sizeof block, fmt, a);
    return block;
}

bool sameWord(const char* a, const char* b) {
    return a && std::string_view(a).size() == std::string_view(b).size() && BEGIN(b, a);
}

// The fatal-stop text with its time stamp ("\n%s %s\n"), in the terminal's charset.
std::string fatalText(const char* cp866Text) {
    return cp866ToTerminal("\n" + STRTIME(std::time(nullptr), true) + " " + cp866Text + "\n");
}

Startup* gRunning = nullptr; // the running sequence, for the allocation-failure handler

void outOfMemory() {
    static std::atomic<bool> once{false};
    if (once.exchange(true) || !gRunning) quickExit("\nNo memory\n", 2);
    // The handler of a failed allocation cannot return usefully: end the run.
    std::set_new_handler(nullptr);
    quickExit(cp866ToTerminal("\nНет памяти для работы!\n"_cp), 2);
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine c;
    if (argc > 1 && !sameWord(argv[1], "dump")) c.configPath = argv[1];
    if ((argc > 1 && sameWord(argv[1], "dump")) || (argc > 2 && sameWord(argv[2], "dump")))
        c.dump = true;
    // The name as given; only a name that does not exist is looked up without regard to case.
    c.configPath = resolvePathNoCase(c.configPath);
    return c;
}

std::string versionText() {
    return std::string(product::kTitle) + " " + product::kVersion + "/" + product::kSerial + "\n";
}

std::string usageText(const std::string& examples) {
    std::string t = "Использование: kolok!2 [конфигурация] [dump]\n"
                    "               kolok!2 -h | --help | -V | --version\n\n"
                    "  конфигурация  файл конфигурации, по умолчанию Kolok!.Ctl в текущем\n"
                    "                каталоге; если файла с таким именем нет, он ищется без\n"
                    "                учёта регистра букв\n"
                    "  dump          диагностический дамп в Kolok!.Dmp вместо работы\n"
                    "  -h, --help    эта справка\n"
                    "  -V, --version версия\n\n"
                    "Каждая линия (модем) - свой экземпляр со своим файлом конфигурации.\n"
                    "Образец конфигурации: "_cp;
    t += cp866FromUtf8(examples); // a file name: UTF-8 on this system
    t += "\n\nКоды выхода:\n"
         "  0       работа окончена (Alt-X, терминал, событие Exit 0), дамп записан\n"
         "  1       нет доступа к порту, порт занят, модем не отвечает, ошибка расписания\n"
         "  2       ошибка конфигурации, конфигурация занята другой линией, сигнал\n"
         "          SIGTERM/SIGHUP, нет памяти\n"
         "  3       файл конфигурации изменился: запустить снова\n"
         "  прочие  код события Exit расписания или флага, EmptyExit\n"_cp;
    return t;
}

#ifndef KOLOK_EXAMPLES_DIR
#define KOLOK_EXAMPLES_DIR "/usr/local/share/doc/kolok/examples"
#endif

std::string examplesDirectory() {
    // <prefix>/bin/kolok!2 -> <prefix>/share/doc/kolok/examples
    std::string p = executablePath();
    for (int up = 0; up < 2 && !p.empty(); ++up) {
        const auto slash = p.rfind('/');
        p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
    std::string dir = p + "/share/doc/kolok/examples";
    if (!p.empty() && directoryState(dir) == 0) return dir;
    return KOLOK_EXAMPLES_DIR;
}

int commandLineInfo(int argc, const char* const* argv, const std::string& examples) {
    if (argc < 2) return -1;
    const std::string_view a = argv[1];
    if (a == "-h" || a == "--help") {
        printCp866(stdout, usageText(examples));
        return 0;
    }
    if (a == "-V" || a == "--version") {
        printCp866(stdout, versionText());
        return 0;
    }
    return -1;
}

bool setTimeZone() {
    const char* tz = std::getenv("TZ");
    struct stat st;
    if (!tz && ::stat("/etc/localtime", &st) != 0) {
        printCp866(stdout, format(CP_FMT("\nTZ не указано - добавляю `%s'\n", "TZ=MSK-3")));
        if (::setenv("TZ", "MSK-3", 1) != 0) {
            printCp866(stdout, format(CP_FMT("Не могу добавить `%s' в окружение\n", "TZ=MSK-3")));
            ::tzset();
            return false;
        }
    }
    ::tzset();
    return true;
}

std::string statisticsLine(std::int64_t runSeconds, std::uint32_t onlineSeconds, int cacheFill,
                           int cacheHit) {
    unsigned share = 0;
    if (runSeconds > 0)
        share = static_cast<unsigned>(static_cast<std::uint64_t>(onlineSeconds) * 100u /
                                      static_cast<std::uint64_t>(runSeconds));
    char block[256];
    std::snprintf(block, sizeof block,
                  CP_FMT("Время %s, %02d%%, кэш %02d%%, попадание %02d%%",
                         STRTIME(runSeconds, false).c_str(), static_cast<int>(share), cacheFill,
                         cacheHit));
    return block;
}

Startup::Startup(int argc, char** argv) : argc_(argc), argv_(argv) {}

Startup::~Startup() {
    tearDown();
    if (gRunning == this) gRunning = nullptr;
}

int Startup::run() {
    gRunning = this;
    std::set_new_handler(outOfMemory);
    installAbortStop(fatalText("*SIGABRT* Остановлено из-за предыдущей ошибки\n"_cp), 2);
    // Interrupt, break and termination are taken by a watcher thread from the start, so that
    // no thread started later gets them.
    signals_ = std::make_unique<SignalWatch>(
        SignalWatch::Actions{[this] {
                                 // Interrupt and break: ignored by the mailer; in terminal mode
                                 // they set the terminal's break flag.
                                 if (std::atomic<bool>* flag = terminalBreak_.load()) *flag = true;
                             },
                             [this](bool hangUp) { terminate(hangUp); }});
    return close(sequence());
}

void Startup::message(const std::string& text) {
    if (screenUp_ && log_)
        logMessage(*log_, "%s", text.c_str());
    else
        printCp866(stdout, text);
}

int Startup::sequence() {
    // 1-2. Time zone and start time.
    setTimeZone();
    startTime_ = std::time(nullptr);

    // 3. Banner. The global containers of the later steps are members of their objects.
    {
        char block[512];
        std::snprintf(block, sizeof block, "\r\n%s %s/%s %s\r\n\n", product::kTitle,
                      product::kVersion, product::kSerial, product::kCredit);
        printCp866(stdout, block);
        std::fflush(stdout);
    }

    // 4. The configuration path and the run.
    command_ = parseCommandLine(argc_, argv_);

    // 5. The line lock on the configuration file.
    switch (locks_.claim(command_.configPath)) {
    case ClaimResult::HeldByOther:
        printCp866(stdout,
                   format(CP_FMT("Файл конфигуpации `%s' используется дpугой линией. Стоп.\n\n",
                                 command_.configPath.c_str())));
        return 2;
    case ClaimResult::Failed: {
        char block[1024];
        std::snprintf(block, sizeof block,
                      CP_FMT("Hевозможно создать семафоp `%s' - %d\n", locks_.lockName().c_str(),
                             locks_.error()));
        printCp866(stdout, block);
        reportSystemError(nullptr, locks_.error());
        break; // goes on as if the file were free
    }
    case ClaimResult::Taken:
        break;
    }

    // 6. The configuration.
    if (!readConfiguration()) {
        printCp866(stdout, "Ошибка в файле конфигурации. Стоп :-(\n\n"_cp);
        return 2;
    }

    // 7. The screen with the log server and the background threads.
    if (int rc = startScreen()) return rc;

    // 8. Task control.
    terminalFlag_ = false; // saved and cleared; the configuration sets the saved value
    task_ = std::make_unique<MTask>(settings().misc.TimeSlice);
    logMessage(*log_, CP_FMT("Операционная Система %s", task_->version().c_str()));

    // 9. The port.
    line_.attach(*task_, *log_, modemView());
    lineAttached_ = true;
    if (!line_.ready()) {
        logText(*log_, "Hет доступа к поpту"_cp);
        return 1;
    }

    // 10. Terminal, dump or mailer run.
    terminalFlag_ = terminalConfigured_;
    Modem& modem = *line_.line();
    if (terminalFlag_) {
        // Headless the terminal ends at once.
        ProgramSystem programs(settings(), *log_, modem, *mailFlow_, [this](bool programRuns) {
            if (!screen_) return;
            if (programRuns)
                screen_->suspend();
            else
                screen_->resume();
        });
        makeTerminal(modem, programs.programs())->terminal().terminal();
        logText(*log_, "Терминал завершился"_cp);
        loopView_->action("Проверка модема"_cp);
        if (modem.carrier()) modem.resetModem();
        static_cast<void>(modem.initModem()); // the program ends either way
        return 0;
    }
    if (int rc = prepareRun()) return rc;
    if (command_.dump) {
        mailFlow_->queue().rescan();
        // Nothing written: the run must not report success.
        return writeDump(&modem) ? 0 : 1;
    }
    // Mailer run: the modem is initialised before the main loop and reset after it.
    if (int rc = prepareModem(modem, *log_, modemView())) return rc;
    loopView_->action("");
    phase_ = 1;
    const int rc = runMainLoop(modem);
    phase_ = 2;
    line_.restore();
    if (rc != 1) resetModemAtExit(modem, modemView(), "Сброс модема"_cp);
    return rc;
}

bool Startup::writeDump(const Modem* modem) {
    DumpSources src;
    src.settings = &settings();
    src.osVersion = task_ ? task_->version() : std::string();
    src.modem = modem;
    src.systems = &mailFlow_->systems();
    src.cfgFiles = &cfgFiles_;
    src.schedule = schedule_.get();
    src.queue = &mailFlow_->queue();
    src.nodelist = nodelist_.get();
    loopView_->action("Дамп"_cp);
    const bool written = appendDiagnosticDump(*log_, src);
    loopView_->action("");
    return written;
}

int Startup::prepareRun() {
    const Settings& set = settings();
    schedule_ = std::make_unique<Schedule>(*log_, clock_, scheduleOptions(set, &cfgFiles_));
    if (schedule_->prepareSchedule() != 0) return 1;
    // The password file: its entries complete the per-system table.
    for (const PasswordEntry& e : readPasswordFile(set.misc.Password, set.defaultAddress(),
                                                   &cfgFiles_, CfgReader::toLog(*log_)))
        mailFlow_->systems().setPassword(e.address, e.password, e.flavour, mailFlow_->policy());
    logText(*log_, greetingText(TODAYMESSAGE(1, 1, 5)));
    if (set.misc.Sound) startTune();
    return 0;
}

void Startup::startTune() {
    // The bell sounds only while Alarm is on: the tune has both switches on.
    const unsigned kHz = 2048;
    auto tone = [&](unsigned ms) { loopView_->tone(kHz, ms); };
    auto pause = [&](unsigned ms) { task_->delay(ms); };
    for (int i = 0; i < 2; ++i)
        tone(125), pause(125);
    for (int i = 0; i < 3; ++i)
        tone(63), pause(63);
    pause(125);
    for (int i = 0; i < 4; ++i)
        tone(63), pause(63);
    pause(125);
    tone(125), pause(125), tone(125);
}

std::unique_ptr<SessionRunner> Startup::makeSessionRunner(Modem& modem, EventKeys& keys,
                                                          ProcessItems* items) {
    SessionScreen& area = screen_ ? static_cast<SessionScreen&>(*screen_) : headlessSessionScreen();
    TransferView& progress =
        screen_ ? static_cast<TransferView&>(*screen_) : headlessTransferView();
    return std::make_unique<DriverSession>(
        settings(), modem, *log_, *task_, *mailFlow_, keys,
        [this](std::uint32_t s) { addOnlineSeconds(s); }, items, area, progress, screen_.get());
}

int Startup::runMainLoop(Modem& modem) {
    const Settings& set = settings();
    Queue& queue = mailFlow_->queue();
    TaskLoopClock loopClock(*task_);
    ModemLoopLine loopLine(modem);
    RescanTimer rescan(queue, loopClock, set.misc.ReScan);
    EventKeyTargets targets;
    targets.outbound = &mailFlow_->outbound();
    targets.rescanner = &rescan;
    targets.schedule = schedule_.get();
    targets.housekeeping = &mailFlow_->housekeeping();
    targets.split = [this] { mailFlow_->splitter().trigger(); };
    targets.resetModem = [&modem] { modem.resetModem(); };
    ProgramSystem programs(set, *log_, modem, *mailFlow_, [this](bool programRuns) {
        if (!screen_) return;
        if (programRuns)
            screen_->suspend();
        else
            screen_->resume();
    });
    std::unique_ptr<TerminalSystem> terminal;
    if (screen_) {
        terminal = makeTerminal(modem, programs.programs());
        screen_->setTerminalRun([&terminal] { terminal->terminal().terminal(); });
    }
    targets.runExternal = [&programs](const SchedRecord& r, const FIDOAddress* node) {
        return programs.programs().runAction(r, node);
    };
    targets.mainAddress = set.defaultAddress();
    targets.queueAddress = [&queue](int i) -> const FIDOAddress* {
        return i >= 0 && static_cast<std::size_t>(i) < queue.size() ? &queue[i] : nullptr;
    };
    EventKeys actions(*log_, targets);
    modem.setConnectPairs(connectPairs(
        set.external.Connect,
        [&actions](const SchedRecord& r) { return actions.doEventKey(-1, false, r); }, log_.get()));
    std::unique_ptr<SessionRunner> session = makeSessionRunner(modem, actions, &programs.items());
    MainLoopOptions options = mainLoopOptions(set);
    // A test seam: the program's tests shorten the configuration watch interval.
    if (const char* ms = std::getenv("KOLOK_TEST_WATCH_MS"); ms && *ms)
        options.watchMs = std::strtoull(ms, nullptr, 10);
    options.stop = [this] { return stopRequested_.load(); };
    options.stopExit = 2;
    MainLoopHooks hooks;
    hooks.dump = [this, &modem] { writeDump(&modem); };
    hooks.heapReport = [this] {
        loopView_->action("Куча"_cp);
        appendHeapReport(*log_);
        loopView_->action("");
    };
    MainLoop loop(options, *log_, queue, rescan, actions, schedule_.get(), loopLine, *session,
                  &cfgFiles_, loopClock, *loopView_, std::move(hooks));
    const int rc = loop.mainLoop();
    if (screen_) screen_->setTerminalRun({});
    return rc;
}

std::unique_ptr<TerminalSystem> Startup::makeTerminal(Modem& modem, ExternalPrograms& programs) {
    ui::RememberedValues& values = profile_ ? profile_->values() : headlessValues_;
    std::function<void(bool)> store;
    if (profile_) store = [this](bool save) { profile_->profileStore(save); };
    return std::make_unique<TerminalSystem>(
        settings(), modem, *log_, *task_, terminalView(), *mailFlow_, programs, values,
        std::move(store), [this](std::atomic<bool>* flag) { terminalBreak_ = flag; },
        [this] { return stopRequested_.load(); });
}

TerminalView& Startup::terminalView() {
    return screen_ ? static_cast<TerminalView&>(*screen_) : headlessTerminalView();
}

bool Startup::readConfiguration() {
    auto read = std::make_shared<Settings>();
    ConfigHooks hooks;
    hooks.watch = &cfgFiles_;
    hooks.locks = &locks_;
    // The line object is made at the end of every Modem section.
    hooks.createLine = [this](const Settings& s) { line_.create(s); };
    hooks.regexError = [](const std::string& text) -> std::optional<std::string> {
        std::string error;
        if (regcomp(text.c_str(), error)) return std::nullopt;
        return error;
    };
    if (kolok::readConfiguration(command_.configPath, *read, hooks) != 0) return false;
    terminalConfigured_ = read->misc.Terminal;
    publishSettings(read);
    return true;
}

ModemView& Startup::modemView() {
    return screen_ ? static_cast<ModemView&>(*screen_) : headlessModemView();
}

bool Startup::openScreen(std::string& note) {
    // The screen needs a terminal on standard output of at least 80 x 24.
    if (std::getenv("KOLOK_HEADLESS") || !consoleUsable()) return false;
    const Settings& set = settings();
    console_ = std::make_unique<Console>();
    if (!console_->start()) {
        console_.reset();
        return false;
    }
    if (console_->columns() < 80 || console_->rows() < 24) {
        char block[160];
        std::snprintf(block, sizeof block,
                      CP_FMT("Экран %dx%d меньше 80x24, работаем без экрана", console_->columns(),
                             console_->rows()));
        note = block;
        console_->stop();
        console_.reset();
        return false;
    }
    ui::MainScreenOptions o;
    o.colours = set.video.colour;
    o.videoMode = set.video.VideoMode;
    o.monitor = set.Window();
    o.monitorX = static_cast<int>(std::max<std::uint32_t>(set.modem.WindowAtX, 1));
    o.monitorY = static_cast<int>(std::max<std::uint32_t>(set.modem.WindowAtY, 1));
    o.monitorOff = set.modem.WindowOff;
    {
        std::string id = set.emsi.Address.empty() ? std::string() : set.emsi.Address[0].text();
        id += " \xB3 " + set.emsi.System + ", " + set.emsi.SysOp;
        o.identity = id;
    }
    o.inbound = set.misc.InBound;
    o.port = static_cast<int>(set.modem.Port.value_or(1));
    o.sound = set.misc.Sound;
    o.foreGroundDelta = static_cast<int>(set.misc.ForeGroundDelta);
    // The port's rate, and during a call the connect speed.
    const long rate = static_cast<long>(set.modem.baudRate());
    o.speed = [this, rate] {
        const Modem* m = line_.line();
        return m && lineAttached_ ? static_cast<long>(m->actSpeed()) : rate;
    };
    o.lineStatus = [this] {
        if (Modem* m = line_.line(); m && lineAttached_) m->lineStatus();
    };
    o.zoneMailHour = [&set] { return set.misc.ZMH && set.misc.ZMH->inside(); };
    o.bsyBusy = [this] { return mailFlow_ && mailFlow_->housekeeping().busyPassRunning(); };
    o.splitterBusy = [this] { return mailFlow_ && mailFlow_->splitter().busy(); };
    o.onlineSeconds = [this] { return onlineSeconds_.load(); };
    o.browsable = [this] { return mailFlow_->queue().browsable(); };
    o.scrollUp = [this] { return mailFlow_->queue().scrollUp(); };
    o.scrollDown = [this] { return mailFlow_->queue().scrollDown(); };
    o.endBrowse = [this] { mailFlow_->queue().endBrowse(); };
    o.lineByte = [this] {
        Modem* m = line_.line();
        return m && lineAttached_ && m->hasByte();
    };
    o.cache = [this] {
        return nodelist_ ? std::pair<int, int>(nodelist_->cacheFill(), nodelist_->cacheHits())
                         : std::pair<int, int>(0, 0);
    };
    if (set.modem.QueueStats)
        o.queueStats = [this] {
            const Modem* m = line_.line();
            return m ? Modem::queueStatsText(m->readStats()) : std::string();
        };
    screen_ = std::make_unique<ui::MainScreen>(*console_, std::move(o));
    view_ = screen_.get();
    queueView_ = screen_.get();
    loopView_ = screen_.get();
    return true;
}

int Startup::startScreen() {
    headlessLog_ = std::make_unique<LogView>();
    headlessQueue_ = std::make_unique<QueueView>();
    view_ = headlessLog_.get();
    queueView_ = headlessQueue_.get();
    std::string screenNote;
    openScreen(screenNote);
    const Settings& set = settings();
    // The process priority first, so that the threads started below inherit it.
    const int priorityError =
        setProcessPriority(set.misc.Priority, static_cast<int>(set.misc.ForeGroundDelta));
    LogServerOptions options;
    options.LogName = set.misc.LogName;
    options.LogBuffer = set.misc.LogBuffer / 1024;
    options.ForeGroundDelta = static_cast<int>(set.misc.ForeGroundDelta);
    options.LogCharset = set.misc.LogCharset;
    log_ = std::make_unique<LogServer>(options, *view_);
    if (log_->start() != 0) {
        log_.reset();
        return 2;
    }
    screenUp_ = true;
    if (!screenNote.empty()) logText(*log_, screenNote);
    if (priorityError)
        logMessage(*log_, CP_FMT("Не могу установить приоритет %d/%u - %s", set.misc.Priority,
                                 static_cast<unsigned>(set.misc.ForeGroundDelta),
                                 errorText(priorityError).c_str()));
    // The nodelist index in the current directory (Nodelist settings once they exist).
    nodelist_ = std::make_unique<NodelistIndex>(NodelistIndexOptions{}, log_.get());
    // The outbound, the queue and the busy-flag processor.
    mailFlow_ = std::make_unique<MailFlow>(set, *log_, *queueView_, nodelist_.get());
    mailFlow_->start();
    if (screen_) openDialogs();
    // The status line thread reads the objects above.
    if (screen_) screen_->start(*log_);
    return 0;
}

void Startup::openDialogs() {
    profile_ = std::make_unique<ui::Profile>(*log_, userProfilePath());
    profile_->profileStore(false);
    ui::MailDialogTargets t;
    t.mainAddress = settings().defaultAddress();
    t.poll = [this](const FIDOAddress& a, int flavour) {
        static_cast<void>(generatePoll(mailFlow_->outbound(), a, flavour));
    };
    t.send = [this](const FIDOAddress& a, const std::string& path, int flavour) {
        static_cast<void>(generateSend(mailFlow_->outbound(), a, path, flavour));
    };
    t.request = [this](const FIDOAddress& a, const std::string& name, int flavour) {
        static_cast<void>(generateRequest(mailFlow_->outbound(), a, name, flavour));
    };
    mailDialogs_ =
        std::make_unique<ui::MailDialogs>(screen_->dialogs(), *profile_, *log_, std::move(t));
    screen_->setMailDialogs(mailDialogs_.get());
}

void Startup::terminate(bool hangUp) {
    const char* text =
        hangUp ? "*SIGHUP* Терминал отключён"_cp : "*SIGTERM* Убито другим процессом"_cp;
    if (phase_ == 0) {
        fatalStop(text);
        return;
    }
    if (phase_ != 1 || stopRequested_.exchange(true)) return; // already closing
    // The main loop ends in order: the session in progress is cut as on a carrier loss, its
    // busy flags released, then the modem reset and the closing lines.
    const std::string shown = fatalText(text);
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
    logMessage(*log_, "%s", text);
    line_.cut();
    // A main thread that does not come back in time is stopped as before.
    constexpr auto kGrace = std::chrono::seconds(60);
    std::unique_lock lock(closeMutex_);
    if (closedCv_.wait_for(lock, kGrace, [this] { return closed_; })) return;
    lock.unlock();
    fatalStop(text);
}

std::string Startup::closingLines(int exitCode) const {
    const std::int64_t runSeconds = static_cast<std::int64_t>(std::time(nullptr) - startTime_);
    const int cacheFill = nodelist_ ? nodelist_->cacheFill() : 0;
    const int cacheHit = nodelist_ ? nodelist_->cacheHits() : 0;
    char end[64];
    std::snprintf(end, sizeof end, CP_FMT("Конец, код выхода %d", exitCode));
    return statisticsLine(runSeconds, onlineSeconds_, cacheFill, cacheHit) + "\n" + end + "\n";
}

void Startup::fatalStop(const char* text) {
    if (stopping_.exchange(true)) return;
    const std::string shown = fatalText(text);
    if (screenUp_ && log_) logMessage(*log_, "%s", text);
    endWith(closingLines(2));
    quickExit(shown, 2);
}

void Startup::endWith(const std::string& lines) {
    if (screenUp_ && log_) {
        std::size_t at = 0;
        for (std::size_t nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
            logMessage(*log_, "%s", lines.substr(at, nl - at).c_str());
        logMessage(*log_, "%s", "");
    }
    tearDown();
    printCp866(stdout, lines);
    std::fflush(stdout);
}

void Startup::tearDown() {
    // The reverse order of start-up: the screen and the background threads, then the log.
    if (screen_) screen_->stop(); // the status line thread
    if (mailFlow_) mailFlow_->stop();
    if (log_) log_->stop();
    screenUp_ = false;
    // The terminal goes back as it was; the closing lines are printed after.
    if (console_) console_->stop();
}

int Startup::close(int exitCode) {
    phase_ = 2;
    // A fatal stop that already began ends the process itself.
    if (stopping_.exchange(true))
        for (;;)
            sleepMs(1000);
    endWith(closingLines(exitCode));
    {
        std::lock_guard lock(closeMutex_);
        closed_ = true;
    }
    closedCv_.notify_all();
    return exitCode;
}

int runMailer(int argc, char** argv) {
    if (int rc = commandLineInfo(argc, argv, examplesDirectory()); rc >= 0) return rc;
    Startup s(argc, argv);
    return s.run();
}

} // namespace kolok
