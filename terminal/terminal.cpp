#include "terminal/terminal.h"

#include <cerrno>
#include <cstdio>

#include "core/helpers.h"
#include "core/timer.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "terminal/terminal_names.h"
#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_receiver.h"
#include "transfer/zmodem_sender.h"
#include "ui/ansi.h"
#include "ui/pair.h"
#include "ui/popups.h"
#include "ui/terminal_stream.h"
#include "ui/window.h"

namespace kolok {

namespace {

// Keys that send a sequence.
struct KeySequence {
    const char* key;
    const char* sent;
};
constexpr KeySequence kKeySequences[] = {
    {"f1", "\x1bOP"},        {"shift-f1", "\x1bOR"},  {"f2", "\x1bOQ"},
    {"shift-f2", "\x1bOS"},  {"f3", "\x1bOw"},        {"shift-f3", "\x1bOy"},
    {"f4", "\x1bOx"},        {"shift-f4", "\x1bOm"},  {"f5", "\x1bOt"},
    {"shift-f5", "\x1bOv"},  {"f6", "\x1bOu"},        {"shift-f6", "\x1bOl"},
    {"f7", "\x1bOq"},        {"shift-f7", "\x1bOs"},  {"f8", "\x1bOr"},
    {"shift-f8", "\x1bOM"},  {"f9", "\x1bOp"},        {"shift-f9", "\x1bOn"},
    {"f10", "\x1bOp"},       {"shift-f10", "\x1bOM"}, {"uparrow", "\x1b[A"},
    {"leftarrow", "\x1b[D"}, {"downarrow", "\x1b[B"}, {"rightarrow", "\x1b[C"},
};

// The framing and progress of one Zmodem transfer from the terminal, in its progress window.
struct TerminalZmodem {
    explicit TerminalZmodem(const TerminalParts& parts)
        : opt(terminalOptions(parts.zmodem)), view(parts.view.progress()),
          z(parts.modem, parts.log, opt, parts.task, view), progress(parts.log, view, stats, true) {
        progress.setSpeed(parts.modem.connectSpeed());
    }
    static ZmodemOptions terminalOptions(ZmodemOptions o) {
        o.terminalMode = true;
        return o;
    }
    ZmodemOptions opt;
    TransferStats stats;
    TransferView& view;
    ZFraming z;
    TransferProgress progress;
};

} // namespace

struct Terminal::Inside {
    std::vector<Pair> ansiTab;
    std::vector<Pair> keys;
    std::unique_ptr<ui::WindowAnsiScreen> screen;
    std::unique_ptr<ui::AnsiInterpreter> ansi;
    std::unique_ptr<ui::TerminalStream> stream;
};

Terminal::Terminal(TerminalParts parts, TerminalOptions options)
    : parts_(std::move(parts)), options_(std::move(options)), in_(std::make_unique<Inside>()) {
    buildTables();
}

Terminal::~Terminal() = default;

void Terminal::buildTables() {
    Log* log = &parts_.log;
    in_->ansiTab.emplace_back(
        "\x1b[",
        [this] {
            if (!in_->ansi) return;
            in_->ansi->start();
            if (state_ == 1) {
                state_ = 2;
                status();
            }
        },
        log);
    in_->ansiTab.emplace_back(
        "\x0c",
        [this] {
            if (in_->ansi) in_->ansi->formFeed();
        },
        log);
    in_->ansiTab.emplace_back(
        "\x09",
        [this] {
            if (in_->ansi) in_->ansi->tab();
        },
        log);
    in_->ansiTab.emplace_back(
        "\x18"
        "B00",
        [this] { terminalReceive(); }, log);
    in_->ansiTab.insert(in_->ansiTab.end(), options_.words.begin(), options_.words.end());

    for (const KeySequence& k : kKeySequences)
        in_->keys.emplace_back(terminalKeyCode(k.key), std::string(k.sent), log);
    const std::pair<const char*, std::function<void()>> functions[] = {
        {"pageup", [this] { terminalSend(); }},
        {"pagedown", [this] { terminalReceive(); }},
        {"alt-d", [this] { terminalDial(); }},
        {"insert", [this] { parts_.view.help(ui::terminalHelpText()); }},
        {"alt-x", [this] { state_ = 0; }},
        {"alt-h",
         [this] {
             logText(parts_.log, "!Положим трубку!"_cp);
             parts_.modem.resetModem();
         }},
        {"alt-c",
         [this] {
             if (window_) window_->clear();
         }},
        {"alt-i",
         [this] {
             logText(parts_.log, "!Инициализируем модем!"_cp);
             static_cast<void>(parts_.modem.checkModem()); // its own lines tell
         }},
        {"alt-e",
         [this] {
             echo_ = !echo_;
             logMessage(parts_.log,
                        CP_FMT("!Локальное эхо %s", echo_ ? "включено"_cp : "выключено"_cp));
         }},
        {"alt-t",
         [this] {
             translate_ = !translate_;
             if (in_->stream) in_->stream->setTranslation(translate_);
             logMessage(parts_.log, CP_FMT("!Трансляция в%sключена", translate_ ? "" : "ы"_cp));
         }},
        {"alt-l", [this] { toggleCapture(); }},
        {"alt-o", [this] { commandShell(); }},
    };
    for (const auto& [key, run] : functions)
        in_->keys.emplace_back(terminalKeyCode(key), run, log);
}

void Terminal::terminal() {
    Modem& modem = parts_.modem;
    logText(parts_.log, "Терминал активизирован"_cp);
    window_ = parts_.view.openTerminal();
    if (!window_) {
        logText(parts_.log, "Терминал завершился"_cp);
        return;
    }
    window_->setWrap(true);
    in_->screen = std::make_unique<ui::WindowAnsiScreen>(*window_);
    in_->ansi =
        std::make_unique<ui::AnsiInterpreter>(*in_->screen, parts_.view.terminalAttribute());
    in_->stream = std::make_unique<ui::TerminalStream>(in_->ansiTab, *in_->ansi,
                                                       [this](std::string_view t) { type(t); });
    in_->stream->setIncoming(&options_.in);
    modem.setTerminalMode(true);
    if (parts_.modeChange) parts_.modeChange(true);
    state_ = 1;

    // Reset.
    in_->stream->reset();
    typed_.clear();
    in_->ansi->reset();
    echo_ = false;
    translate_ = true;
    in_->stream->setTranslation(true);
    break_ = false;
    if (parts_.breakFlag) parts_.breakFlag(&break_);
    status();
    parts_.view.showCursor(true);
    parts_.view.followCursor();

    while (state_ != 0 && !stopping())
        step();

    if (parts_.breakFlag) parts_.breakFlag(nullptr);
    capture_.reset();
    parts_.view.showCursor(false);
    in_->stream.reset();
    in_->ansi.reset();
    in_->screen.reset();
    window_ = nullptr;
    parts_.view.closeTerminal();
    modem.setTerminalMode(false);
    if (parts_.modeChange) parts_.modeChange(false);
    status();
    logText(parts_.log, "Терминал завершился"_cp);
}

void Terminal::step() {
    Modem& modem = parts_.modem;
    const int in = modem.getByte();
    if (in != kNoByte) {
        const unsigned char b = static_cast<unsigned char>(in);
        if (capture_ && !writeFully(capture_.get(), &b, 1)) {
            capture_.reset();
            logText(parts_.log, "!Файл сохранения закрыт"_cp);
            status();
        }
        received(b);
        parts_.view.followCursor();
    }
    int ch = -1;
    if (!typed_.empty()) {
        ch = static_cast<unsigned char>(typed_.front());
        typed_.erase(0, 1);
    }
    if (ch < 0 && !break_ && !parts_.view.keyWaiting()) return;
    if (ch < 0) ch = break_.exchange(false) ? 3 : parts_.view.keyGet();
    if (ch >= 256) {
        handleKey(ch);
        parts_.log.settle(); // what the key logged goes before the remote's next bytes
        parts_.view.followCursor();
        return;
    }
    unsigned char b = static_cast<unsigned char>(ch & 0xFF);
    if (translate_) b = ui::translated(options_.out, b);
    static_cast<void>(modem.writeBlock(&b, 1)); // a byte the driver does not take is lost
    if (echo_ && window_) {
        window_->putChar(translate_ ? ui::translated(options_.in, b) : b);
        parts_.view.followCursor();
    }
}

void Terminal::handleKey(int key) {
    for (const Pair& p : in_->keys)
        if (p.matchesKey(key)) {
            const Pair::Result r = p.process();
            if (!r.text.empty()) typed_ = r.text;
            return;
        }
    beep(4096, 65);
}

void Terminal::received(unsigned char c) {
    in_->stream->receive(c);
    if (in_->screen) type(in_->screen->takeAnswer());
}

// ---- dialling ----

void Terminal::terminalDial() {
    store(false);
    std::string& number = parts_.values.TerminalNumber;
    const int rc = parts_.view.inputBox(65, number, " Введите адрес или телефон "_cp);
    if (rc != 0 || number.empty()) return;
    const std::string text = number;
    parts_.view.showCursor(false);
    store(true);
    std::optional<DialTarget> target;
    if (text[0] == '#')
        target = DialTarget{text.substr(1), "", 0};
    else if (parts_.addressTarget)
        target = parts_.addressTarget(text);
    if (!target || target->number.empty()) {
        logMessage(parts_.log, CP_FMT("!Телефон для адреса `%s' не известен!", text.c_str()));
        parts_.view.showCursor(true);
        return;
    }
    for (;;) {
        const ConnectResult r =
            parts_.modem.dial(true, target->wait, "", target->prefix, target->number);
        if (r == ConnectResult::Connected) {
            beep(256, 500);
            break;
        }
        if (r == ConnectResult::Aborted || stopping()) break;
        if (r == ConnectResult::Forced) continue; // Space: again at once
        if (!redialPause()) break;
    }
    parts_.view.showCursor(true);
}

bool Terminal::redialPause() {
    if (options_.reDial == 0) return true;
    constexpr int kWidth = 45, kHeight = 5;
    Timer t(parts_.task.clock());
    t.startTimer(static_cast<std::uint64_t>(options_.reDial) * 1000);
    std::uint64_t moved = parts_.task.clock().ms();
    int shown = -1;
    bool aborted = false;
    auto below = [this](int n) {
        if (n <= 0) return 0;
        return static_cast<int>(parts_.random ? parts_.random(static_cast<unsigned>(n)) : 0);
    };
    while (!t.isTimeOut()) {
        if (parts_.modem.hasByte()) break;
        if (stopping()) {
            aborted = true;
            break;
        }
        if (parts_.view.checkAbortKey(1) == 27) {
            aborted = true;
            break;
        }
        const std::uint64_t now = parts_.task.clock().ms();
        bool redraw = false;
        if (now - moved >= 2000) {
            moved = now;
            pauseColumn_ = 1 + below(parts_.view.screenColumns() - kWidth - 4);
            pauseRow_ = 1 + below(parts_.view.screenRows() - kHeight - 3);
            redraw = true;
        }
        const int left = t.secsLeft();
        if (left != shown || redraw) {
            shown = left;
            char line[96];
            std::snprintf(line, sizeof line,
                          CP_FMT("Осталось %d секунд до следующей попытки.", left));
            parts_.view.pauseShow(pauseColumn_, pauseRow_, line);
        }
        parts_.task.yield();
    }
    parts_.view.pauseHide();
    return !aborted;
}

// ---- transfers ----

void Terminal::terminalReceive() {
    Modem& modem = parts_.modem;
    if (!modem.carrier()) {
        logText(parts_.log, "!Модем не на линии, не принимаем файлы"_cp);
    } else {
        parts_.view.showCursor(false);
        logText(parts_.log, "Принимаем файлы Z-модемом"_cp);
        TerminalZmodem t(parts_);
        ResumeBase resume(parts_.log, t.opt);
        WriteBehindSink sink(parts_.log, &modem, static_cast<int>(t.opt.ForeGroundDelta));
        ZReceiver receiver(t.z, t.progress, t.stats, resume, sink);
        modem.setTransferActive(true);
        const int rc = receiver.Get_Zmodem(options_.inbound, nullptr, 0, false);
        modem.setTransferActive(false);
        logMessage(parts_.log, CP_FMT("Прием закончен %sуспешно", rc == 0 ? "" : "не "_cp));
        parts_.view.showCursor(true);
    }
    beep(2048, 500);
}

void Terminal::terminalSend() {
    Modem& modem = parts_.modem;
    if (!modem.carrier()) {
        logText(parts_.log, "!Модем не на линии, не передаем файлы"_cp);
        beep(2048, 500);
        return;
    }
    store(false);
    std::string& kept = parts_.values.TerminalTransmitName;
    std::int32_t variant = 0; // Zmodem at every start
    const int ended = parts_.view.terminalSendDialog(kept, variant);
    while (!kept.empty() && kept.back() == ' ')
        kept.pop_back();
    if (ended != 0) return;
    store(true);
    if (kept.empty()) return;
    std::string name = kept;
    capitalize(name);
    const std::vector<std::string> files = matchingFiles(name);
    if (files.empty()) {
        logMessage(parts_.log, CP_FMT("!Файл `%s' не найден!", name.c_str()));
        beep(2048, 500);
        return;
    }
    parts_.view.showCursor(false);
    TerminalZmodem t(parts_);
    ZSender sender(t.z, t.progress, t.stats);
    t.view.open();
    modem.setTransferActive(true);
    int rc = 0;
    for (std::size_t i = 0; i < files.size() && rc != -1; ++i)
        rc = sender.Send_Zmodem(files[i], "", i == 0 ? 0 : 1, variant);
    if (rc == -1) {
        logText(parts_.log, "Передача не выполнена"_cp);
    } else {
        static_cast<void>(sender.Send_Zmodem("", "", -1, variant));
        logText(parts_.log, "Передача выполнена успешно"_cp);
    }
    modem.setTransferActive(false);
    t.view.close();
    parts_.view.showCursor(true);
    beep(2048, 500);
}

// ---- capture and shell ----

void Terminal::toggleCapture() {
    if (capture_) {
        capture_.reset();
        logText(parts_.log, "!Файл сохранения закрыт"_cp);
        status();
        return;
    }
    store(false);
    std::string& kept = parts_.values.CaptureName;
    if (parts_.view.inputBox(65, kept, " Введите имя файла "_cp) != 0 || kept.empty()) return;
    std::string name = kept;
    capitalize(name);
    kept = name;
    store(true);
    if (!regularFileExists(name)) static_cast<void>(MAKEFILEPATH(name)); // the open tells
    UniqueFd fd(openForAppending(name));
    if (!fd) {
        const int e = errno;
        logMessage(parts_.log,
                   CP_FMT("!Невозможно открыть `%s' - %s", name.c_str(), errorText(e).c_str()));
        return;
    }
    logMessage(parts_.log, CP_FMT("!Открыт файл сохранения #%d `%s'", fd.get(), name.c_str()));
    capture_ = std::move(fd);
    status();
}

void Terminal::commandShell() {
    parts_.view.showCursor(false);
    if (parts_.runProgram) parts_.runProgram({options_.shell ? options_.shell() : "/bin/sh"});
    parts_.view.showCursor(true);
    parts_.view.followCursor();
}

} // namespace kolok
