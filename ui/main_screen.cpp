#include "ui/main_screen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/helpers.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace kolok::ui {

namespace {

constexpr std::uint8_t kVertical = 0xBA, kHorizontal = 0xCD, kThin = 0xC4, kThinVertical = 0xB3;

Color on(int fg, int bg) {
    return Color(fg, bg);
}

std::string cut(const std::string& text, int width) {
    return width <= 0 ? std::string() : text.substr(0, static_cast<std::size_t>(width));
}

template <typename... A> std::string fmt(const char* format, A... args) {
    char block[256];
    std::snprintf(block, sizeof block, format, args...);
    return block;
}

} // namespace

bool colourDisplay(int videoMode, bool terminalColour) {
    switch (videoMode) {
    case 0:
        return terminalColour;
    case 2:
    case 7:
    case 28:
    case 29:
    case 30:
    case 31:
    case 34:
    case 35:
    case 36:
    case 37:
        return false;
    default:
        return true;
    }
}

Palette makePalette(const std::array<std::uint8_t, 19>& s, bool colour) {
    Palette p;
    auto set = [&](Role r, Color c, Color mono) {
        const std::uint8_t v = s[static_cast<std::size_t>(r)];
        p.colour[static_cast<std::size_t>(r)] = v ? Color::ofAttr(v) : colour ? c : mono;
    };
    set(Role::Status, on(0, 7), on(0, 7));
    set(Role::StatusLampOn, on(4, 7), on(7, 0));
    set(Role::StatusLampOff, on(0, 7), on(0, 7));
    set(Role::Border, on(15, 1), on(7, 0));
    set(Role::Action, on(11, 1), on(7, 0));
    set(Role::ActionBold, on(15, 1), on(15, 0));
    set(Role::Abort, on(14, 5), on(0, 7));
    set(Role::PopUp, on(15, 3), on(0, 7));
    set(Role::PopUpItem, on(7, 1), on(7, 0));
    set(Role::PopUpBold, on(14, 1), on(15, 0));
    set(Role::Terminal, on(7, 0), on(7, 0));
    set(Role::Help, on(11, 1), on(0, 7));
    set(Role::HelpBold, on(15, 1), on(0, 7));
    const int actionBg = p[Role::Action].bg, popUpBg = p[Role::PopUp].bg;
    set(Role::QueueCrash, on(14, actionBg), on(14, actionBg));
    set(Role::QueueNormal, on(15, actionBg), on(15, actionBg));
    set(Role::QueueHold, on(7, actionBg), on(7, actionBg));
    set(Role::QueuePtr, on(5, 1), on(15, 0));
    set(Role::ModemTo, on(14, popUpBg), on(15, 0));
    set(Role::ModemCtl, on(12, popUpBg), on(0, popUpBg));
    return p;
}

// The console as the window layer's surface.
class MainScreen::Surface : public ScreenSurface {
  public:
    explicit Surface(Console& c) : c_(c) {}
    void write(int row, int column, const Cell* cells, int count) override {
        c_.write(row, column, cells, count);
    }
    void flush() override { c_.flush(); }
    void placeCursor(int row, int column) override { c_.placeCursor(row, column); }
    void showCursor(bool on) override { c_.showCursor(on); }

  private:
    Console& c_;
};

// The screen's keys as the pop-ups read them.
class MainScreen::Keys : public KeySource {
  public:
    explicit Keys(MainScreen& s) : s_(s) {}
    bool keyWaiting() override { return s_.keyWaiting(); }
    int keyRead() override { return s_.nextKey(); }
    void keyDrop() override { s_.keyClear(); }

  private:
    MainScreen& s_;
};

MainScreen::MainScreen(Console& console, MainScreenOptions options)
    : console_(console), options_(std::move(options)),
      palette_(makePalette(options_.colours, colourDisplay(options_.videoMode, console.colour()))),
      surface_(std::make_unique<Surface>(console)), keys_(std::make_unique<Keys>(*this)),
      queueTitle_(" Очеpедь "_cp) {
    started_ = monotonicMs();
    build();
}

MainScreen::~MainScreen() {
    stop();
}

void MainScreen::build() {
    std::lock_guard lk(lock_);
    const int w = std::max(console_.columns(), 80), h = std::max(console_.rows(), 24);
    screen_ = std::make_unique<Screen>(*surface_, console_.columns(), console_.rows());
    Screen& s = *screen_;
    std::lock_guard g(s.lock());
    background_ = std::make_unique<Window>(s, 1, 1, w, h, palette_[Role::Status]);
    status_ = std::make_unique<Window>(s, 1, h, w, 1, palette_[Role::Status]);
    top_ = std::make_unique<Window>(s, 1, 1, w, 1, palette_[Role::Status]);
    log_ = std::make_unique<Window>(s, 2, 3, w - 31, 9, palette_[Role::Action]);
    action_ = std::make_unique<Window>(s, w - 28, 3, 28, 9, palette_[Role::Action]);
    queue_ = std::make_unique<Window>(s, 2, 13, w - 2, h - 14, palette_[Role::Action]);
    status_->setWrap(false);
    top_->setWrap(false);
    // Lines of the action and queue areas fill them to the edge: no scrolling there.
    action_->setWrap(false);
    queue_->setWrap(false);
    if (options_.monitor) {
        monitor_ = std::make_unique<Window>(s, options_.monitorX, options_.monitorY, 30, 14,
                                            palette_[Role::PopUp], " Модем "_cp, Window::Single, 1,
                                            Color(7, 0));
    }
    if (options_.queueStats) {
        stats_ = std::make_unique<Window>(s, (console_.columns() - 60) / 2 + 1,
                                          (console_.rows() - 3) / 2 + 1, 60, 3,
                                          palette_[Role::PopUp], " inQueueStat ", Window::Single);
        stats_->setWrap(false);
    }
    drawFrame();
    (*action_)(2, 2) << "Действие:"_cp;
    action("");
    (*top_)(2, 1) << options_.identity;
    +*background_;
    +*status_;
    +*top_;
    +*log_;
    +*action_;
    +*queue_;
    if (stats_) +*stats_;
    shown_.fill(std::string());
}

void MainScreen::drawFrame() {
    const int w = std::max(console_.columns(), 80), h = std::max(console_.rows(), 24);
    Window& b = *background_;
    const Color a = palette_[Role::Action];
    for (int x = 1; x < w - 1; ++x) {
        b.putOuter(x, 1, kHorizontal, a);
        b.putOuter(x, h - 2, kHorizontal, a);
        b.putOuter(x, 11, kThin, a);
    }
    b.putOuter(0, 1, 0xC9, a);
    b.putOuter(w - 1, 1, 0xBB, a);
    b.putOuter(w - 30, 1, 0xD1, a); // ╤
    b.putOuter(0, h - 2, 0xC8, a);
    b.putOuter(w - 1, h - 2, 0xBC, a);
    for (int y = 2; y < h - 2; ++y) {
        b.putOuter(0, y, kVertical, a);
        b.putOuter(w - 1, y, kVertical, a);
    }
    for (int y = 2; y < 11; ++y)
        b.putOuter(w - 30, y, kThinVertical, a);
    b.putOuter(0, 11, 0xC7, a);      // ╟
    b.putOuter(w - 30, 11, 0xC1, a); // ┴
    b.putOuter(w - 1, 11, 0xB6, a);  // ╢
    auto title = [&](int column, int row, const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            b.putOuter(column - 1 + static_cast<int>(i), row - 1,
                       static_cast<unsigned char>(text[i]), palette_[Role::Border]);
    };
    title(4, 2, " Протокол "_cp);
    title(w - 27, 2, " Действие "_cp);
    title(4, 12, queueTitle_);
}

void MainScreen::rebuild() {
    std::lock_guard g(lock_);
    // The contents of the areas move into the new windows: the log from its last line up,
    // the others from their first line.
    auto grab = [](const Window& w) {
        std::vector<std::vector<Cell>> rows;
        // Inner cells: the window has no frame, so inner and outer coincide.
        for (int y = 0; y < w.height(); ++y) {
            std::vector<Cell> row;
            for (int x = 0; x < w.width(); ++x)
                row.push_back(w.cell(x, y));
            rows.push_back(std::move(row));
        }
        return rows;
    };
    auto put = [](Window& w, const std::vector<std::vector<Cell>>& rows, bool fromBottom) {
        const int n = static_cast<int>(rows.size());
        for (int i = 0; i < n; ++i) {
            const int y = fromBottom ? w.height() - n + i : i;
            if (y < 0 || y >= w.height()) continue;
            for (int x = 0;
                 x < w.width() && x < static_cast<int>(rows[static_cast<std::size_t>(i)].size());
                 ++x) {
                const Cell c = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)];
                w.putOuter(x, y, cellChar(c), Color::ofAttr(cellAttr(c)));
            }
        }
    };
    const auto logRows = grab(*log_), actionRows = grab(*action_), queueRows = grab(*queue_);
    const int logX = log_->cursorX();
    const bool progressOpen = progress_ != nullptr;
    std::vector<std::vector<Cell>> progressRows;
    if (progressOpen) progressRows = grab(*progress_);
    stats_.reset();
    popup_.reset();
    countdown_.reset();
    progress_.reset();
    monitor_.reset();
    queue_.reset();
    action_.reset();
    log_.reset();
    top_.reset();
    status_.reset();
    background_.reset();
    build();
    put(*log_, logRows, true);
    (*log_)(logX + 1, log_->height());
    put(*action_, actionRows, false);
    put(*queue_, queueRows, false);
    if (progressOpen) {
        open();
        put(*progress_, progressRows, false);
    }
    for (const auto& [column, lamp] : lamps_)
        statusText(column, lamp.first, lamp.second);
    screen_->repaint();
}

void MainScreen::start(Log& log) {
    log_ptr_ = &log;
    std::lock_guard g(stopMutex_);
    closing_ = false;
    if (options_.queueStats) {
        try {
            statsThread_ = std::thread([this] { queueStatsThread(); });
        } catch (const std::system_error& e) {
            logMessage(log,
                       CP_FMT("Hевозможно запусть thread монитоp очеpеди модема - %s", e.what()));
        }
    }
    thread_ = std::thread([this] { statusThread(); });
}

void MainScreen::stop() {
    {
        std::lock_guard g(stopMutex_);
        closing_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (statsThread_.joinable()) statsThread_.join();
}

void MainScreen::statusThread() {
    lowerThreadPriority(options_.foreGroundDelta);
    logMessage(*log_ptr_, CP_FMT("Thread %d: Запущена статусная стpока", currentThreadId()));
    std::unique_lock lk(stopMutex_);
    while (!closing_) {
        lk.unlock();
        refreshStatus();
        lk.lock();
        stopCv_.wait_for(lk, std::chrono::milliseconds(500), [this] { return closing_; });
    }
}

void MainScreen::queueStatsThread() {
    lowerThreadPriority(options_.foreGroundDelta);
    logMessage(*log_ptr_, CP_FMT("Thread %d: Запущен монитоp очеpеди модема", currentThreadId()));
    const Clock& clock = options_.clock ? *options_.clock : systemClock();
    std::unique_lock lk(stopMutex_);
    while (!closing_) {
        lk.unlock();
        queueStatsShow();
        lk.lock();
        clock.waitFor(stopCv_, lk, 1000, [this] { return closing_; });
    }
}

void MainScreen::queueStatsShow() {
    const std::string text = options_.queueStats();
    std::lock_guard g(lock_);
    if (!stats_) return;
    (*stats_)(1, 1);
    stats_->clearLine();
    stats_->centre(1, text);
}

void MainScreen::suspend() {
    std::lock_guard g(lock_);
    console_.suspend();
}

void MainScreen::resume() {
    std::lock_guard g(lock_);
    console_.resume();
    if (!terminal_ && console_.checkResize())
        rebuild();
    else
        screen_->repaint();
}

void MainScreen::statusText(int column, const std::string& text, Color colour) {
    if (column < 1 || column > 80) return;
    std::string key = text;
    key += static_cast<char>(colour.attr());
    if (shown_[static_cast<std::size_t>(column)] == key) return;
    shown_[static_cast<std::size_t>(column)] = key;
    status_->setColour(colour);
    (*status_)(column, 1) << text;
}

void MainScreen::refreshStatus() {
    std::lock_guard g(lock_);
    // The terminal's window stays as it is: the terminal holds it.
    if (!modal_ && dialogDepth_ == 0 && !terminal_ && console_.checkResize()) rebuild();
    const Color st = palette_[Role::Status];
    const std::uint64_t now = monotonicMs();
    statusText(1, "*", palette_[Role::StatusLampOff]);
    // Column 2: time on line while connected, else the free space of the inbound.
    if (options_.lineStatus) options_.lineStatus();
    if (carrier_) {
        const std::uint64_t s = (now - carrierSince_) / 1000;
        if (s < 3600)
            statusText(2,
                       fmt(" %02u:%02u \xB3", static_cast<unsigned>(s / 60),
                           static_cast<unsigned>(s % 60)),
                       st);
        else
            statusText(2,
                       fmt(" %02u:%02u \xB3", static_cast<unsigned>(s / 3600),
                           static_cast<unsigned>(s / 60 % 60)),
                       palette_[Role::StatusLampOn]);
    } else {
        if (ticks_ % 10 == 0 || freeText_.empty()) {
            std::uint64_t bytes = 0;
            if (!options_.inbound.empty() && freeSpace(options_.inbound, bytes) == 0) {
                std::uint64_t mb = bytes >> 20;
                char unit = 'm';
                if (mb > 999) mb >>= 10, unit = 'g';
                freeText_ = fmt(" %3lu%c  \xB3", static_cast<unsigned long>(mb), unit);
            } else {
                freeText_ = "   ?m  \xB3";
            }
        }
        statusText(2, freeText_, st);
    }
    // Column 10: date and time.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    statusText(10,
               fmt(" %02d.%02d.%04d %02d:%02d:%02d \xB3", tm.tm_mday, tm.tm_mon + 1,
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec),
               st);
    if (const int term = terminalState_.load()) {
        const bool cap = terminalCapture_.load();
        statusText(32, cap ? "Cap \xB3" : "    \xB3", cap ? palette_[Role::StatusLampOn] : st);
        statusText(38, term == 2 ? "ANS \xB3" : "TTY \xB3", st);
    } else {
        const bool zmh = options_.zoneMailHour && options_.zoneMailHour();
        statusText(32, zmh ? "ZMH \xB3" : "    \xB3", zmh ? palette_[Role::StatusLampOn] : st);
        const bool spl = options_.splitterBusy && options_.splitterBusy();
        const bool bsy = options_.bsyBusy && options_.bsyBusy();
        statusText(38,
                   spl   ? "Spl \xB3"
                   : bsy ? "Bsy \xB3"
                         : "    \xB3",
                   (spl || bsy) ? palette_[Role::StatusLampOn] : st);
    }
    const long speed = options_.speed ? options_.speed() : 0;
    statusText(68, fmt("\xB3 COM%d %-6ld", options_.port, speed), st);
    // The top line's right part: uptime and the share of it on line.
    const std::uint64_t up = (now - started_) / 1000;
    const std::uint32_t online = options_.onlineSeconds ? options_.onlineSeconds() : 0;
    const unsigned share = up ? static_cast<unsigned>(online * 100ull / up) : 0;
    const std::string right =
        " \xB3 " + STRTIME(static_cast<std::int64_t>(up), false) + " \xB3 " + fmt("%02u%%", share);
    const int endColumn = std::max(console_.columns(), 80) - 9;
    top_->setColour(st);
    (*top_)(endColumn - static_cast<int>(right.size()) + 1, 1) << right;
    // The modem monitor goes after WindowOff seconds of silence.
    if (monitor_ && monitor_->visible() && now - lastMonitor_ > options_.monitorOff * 1000ull)
        monitor_->hide();
    ++ticks_;
}

// ---- log ----

int MainScreen::logWindowWidth() const {
    std::lock_guard g(lock_);
    return log_->width();
}

void MainScreen::writeLogWindow(std::string_view text) {
    std::lock_guard g(lock_);
    *log_ << text;
}

// ---- action area ----

void MainScreen::actionText(int row, int column, const std::string& text, Color colour) {
    std::lock_guard g(lock_);
    action_->setColour(colour);
    (*action_)(column, row) << cut(text, action_->width() - column + 1);
    action_->setColour(palette_[Role::Action]);
    if (action_->cursorY() == row - 1 && action_->cursorX() > 0) action_->clearLine();
}

void MainScreen::action(const std::string& text) {
    std::lock_guard g(lock_);
    currentAction_ = text;
    (*action_)(11, 2);
    action_->clearLine();
    actionText(2, 12, text.empty() ? std::string("Ничего"_cp) : text, palette_[Role::ActionBold]);
}

void MainScreen::setAction(const char* text) {
    action(text ? text : "");
}

void MainScreen::actionLine(const std::string& text) {
    std::lock_guard g(lock_);
    (*action_)(1, 2);
    action_->clearLine();
    actionText(2, 2, text, palette_[Role::Action]);
    if (text == "Действие:"_cp) action(currentAction_);
}

void MainScreen::actionLine2(const std::string& text) {
    std::lock_guard g(lock_);
    (*action_)(1, 3);
    action_->clearLine();
    actionText(3, 2, text, palette_[Role::Action]);
}

void MainScreen::lastCall(bool answered, const std::string& text) {
    std::lock_guard g(lock_);
    (*action_)(1, 5);
    action_->clearLine();
    const std::string head = std::string(answered ? "Ответ"_cp : "Звонок"_cp) + ": ";
    actionText(5, 2, head, palette_[Role::Action]);
    actionText(5, 2 + static_cast<int>(head.size()), cut(text, action_->width() - 10),
               palette_[Role::ActionBold]);
}

void MainScreen::nextEvent(const std::string& name, const std::string& time) {
    std::lock_guard g(lock_);
    for (int row : {7, 8}) {
        (*action_)(1, row);
        action_->clearLine();
    }
    const std::string e = "Событие: "_cp, t = "  Вpемя: "_cp;
    actionText(7, 2, e, palette_[Role::Action]);
    actionText(7, 2 + static_cast<int>(e.size()), name, palette_[Role::ActionBold]);
    actionText(8, 2, t, palette_[Role::Action]);
    actionText(8, 2 + static_cast<int>(t.size()), time, palette_[Role::ActionBold]);
}

// ---- queue area ----

void MainScreen::scanPopupOpen(const std::string& address) {
    std::lock_guard g(lock_);
    const int w = 30, h = 5;
    popup_ = std::make_unique<Window>(*screen_, (screen_->columns() - w) / 2 + 1,
                                      (screen_->rows() - h) / 2 + 1, w, h, palette_[Role::PopUp],
                                      " Сканирование "_cp, Window::Single, 1, Color(7, 0));
    popup_->centre(2, address);
    +*popup_;
}

void MainScreen::scanPopupClose() {
    std::lock_guard g(lock_);
    popup_.reset();
}

int MainScreen::queueHeight() const {
    std::lock_guard g(lock_);
    return queue_->height() - 1;
}

void MainScreen::queueClear() {
    std::lock_guard g(lock_);
    queue_->setColour(palette_[Role::Action]);
    queue_->clear();
}

void MainScreen::queueHeader(const std::string& text) {
    std::lock_guard g(lock_);
    queue_->setColour(palette_[Role::Action]);
    (*queue_)(1, 1) << cut(text, queue_->width());
}

void MainScreen::queueEmpty(const std::string& text) {
    std::lock_guard g(lock_);
    queue_->setColour(palette_[Role::Action]);
    queue_->centre((queue_->height() + 1) / 2, text);
}

void MainScreen::queueRow(int row, const std::string& text, QueueView::Colour colour) {
    std::lock_guard g(lock_);
    Role r = Role::Action;
    if (colour == ColourHold) r = Role::QueueHold;
    if (colour == ColourNormal) r = Role::QueueNormal;
    if (colour == ColourCrash) r = Role::QueueCrash;
    if (!text.empty() && text[0] == '\x10') r = Role::QueuePtr;
    queue_->setColour(palette_[r]);
    (*queue_)(1, row) << cut(text, queue_->width());
    queue_->setColour(palette_[Role::Action]);
}

void MainScreen::queueMarks(bool moreAbove, bool moreBelow) {
    std::lock_guard g(lock_);
    const int w = std::max(console_.columns(), 80);
    background_->putOuter(w - 4, 11, moreAbove ? 30 : kThin,
                          moreAbove ? palette_[Role::Border] : palette_[Role::Action]);
    background_->putOuter(w - 3, 11, moreBelow ? 31 : kThin,
                          moreBelow ? palette_[Role::Border] : palette_[Role::Action]);
}

void MainScreen::areaBegin(const std::string& title) {
    std::lock_guard g(lock_);
    for (std::size_t i = 0; i < queueTitle_.size(); ++i)
        background_->putOuter(3 + static_cast<int>(i), 11, kThin, palette_[Role::Action]);
    queueTitle_ = title;
    for (std::size_t i = 0; i < queueTitle_.size(); ++i)
        background_->putOuter(3 + static_cast<int>(i), 11,
                              static_cast<unsigned char>(queueTitle_[i]), palette_[Role::Border]);
    queueClear();
}

void MainScreen::areaText(int row, int column, const std::string& text) {
    std::lock_guard g(lock_);
    queue_->setColour(palette_[Role::Action]);
    (*queue_)(column, row) << cut(text, queue_->width() - column + 1);
}

// ---- keys ----

int MainScreen::nextKey() {
    if (heldKey_) return std::exchange(heldKey_, 0);
    return console_.readKey();
}

bool MainScreen::keyWaiting() {
    if (!heldKey_) heldKey_ = console_.readKey();
    return heldKey_ != 0;
}

int MainScreen::keyGet() {
    for (;;) {
        if (int k = nextKey()) return k;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MainScreen::keyClear() {
    heldKey_ = 0;
    while (console_.readKey() != 0) {
    }
}

void MainScreen::dialogModal(bool on) {
    std::lock_guard g(lock_);
    dialogDepth_ += on ? 1 : -1;
}

void MainScreen::pollDialog() {
    if (mailDialogs_)
        mailDialogs_->mailerPoll();
    else
        console_.beep();
}

void MainScreen::sendDialog() {
    if (mailDialogs_)
        mailDialogs_->sendDialog();
    else
        console_.beep();
}

void MainScreen::requestDialog() {
    if (mailDialogs_)
        mailDialogs_->requestDialog();
    else
        console_.beep();
}

void MainScreen::tone(unsigned, unsigned) {
    console_.beep();
}

void MainScreen::browseQueue() {
    if (!options_.browsable || !options_.browsable()) {
        console_.beep();
        return;
    }
    const std::string saved = currentAction_;
    action("Просмотр"_cp);
    actionText(3, 2, std::string("\x18\x19") + " - листать верх/вниз"_cp, palette_[Role::Action]);
    actionText(4, 2, "Esc - выход"_cp, palette_[Role::Action]);
    for (;;) {
        const int k = keyGet();
        if (k == 27) break;
        if (k == 0x4800) {
            if (!options_.scrollUp()) console_.beep();
        } else if (k == 0x5000) {
            if (!options_.scrollDown()) console_.beep();
        } else {
            console_.beep();
        }
    }
    options_.endBrowse();
    std::lock_guard g(lock_);
    for (int row : {3, 4}) {
        (*action_)(1, row);
        action_->clearLine();
    }
    action(saved);
}

Popups MainScreen::popups() {
    PopupColours colours;
    colours.abort = palette_[Role::Abort];
    colours.help = palette_[Role::Help];
    colours.helpBold = palette_[Role::HelpBold];
    PopupHooks hooks;
    hooks.sound = options_.sound;
    hooks.beep = [this] { console_.beep(); };
    hooks.lineByte = options_.lineByte;
    hooks.cache = options_.cache;
    return Popups(*screen_, *keys_, options_.clock ? *options_.clock : systemClock(), colours,
                  hooks);
}

// While a pop-up is open the screen is not rebuilt (its windows live on the screen of now).
int MainScreen::checkAbortKey(int mode) {
    if (!keyWaiting()) return 0;
    {
        std::lock_guard g(lock_);
        modal_ = true;
    }
    const int rc = popups().checkAbortKey(mode);
    std::lock_guard g(lock_);
    modal_ = false;
    return rc;
}

void MainScreen::help() {
    help(mainLoopHelpText(), true);
}

void MainScreen::help(std::string_view text, bool closeOnLineInput) {
    {
        std::lock_guard g(lock_);
        modal_ = true;
    }
    popups().help(text, closeOnLineInput);
    std::lock_guard g(lock_);
    modal_ = false;
}

int MainScreen::keyCheck(int mode) {
    if (!keyWaiting()) return 0;
    const int rc = checkAbortKey(mode == 2 ? 2 : 0);
    if (rc != kSkip) return rc;
    {
        std::lock_guard g(lock_);
        modal_ = true;
    }
    const bool skip = popups().confirmSkip();
    std::lock_guard g(lock_);
    modal_ = false;
    return skip ? kSkip : kNoKey;
}

// ---- modem monitor, lamps, countdown ----

void MainScreen::monitorText(const std::string& text, MonitorColour colour, bool clearRest) {
    if (!monitor_) return;
    std::lock_guard g(lock_);
    lastMonitor_ = monotonicMs();
    if (!monitor_->visible()) monitor_->show();
    monitor_->setColour(colour == MonitorColour::Sent      ? palette_[Role::ModemTo]
                        : colour == MonitorColour::Control ? palette_[Role::ModemCtl]
                                                           : palette_[Role::PopUp]);
    if (text == "\\n" || text == "\\r") {
        // Named line ends show their name and then end the monitor line.
        *monitor_ << text;
        if (text == "\\n") *monitor_ << "\r\n";
    } else {
        *monitor_ << text;
    }
    if (clearRest) monitor_->clearLine();
    monitor_->setColour(palette_[Role::PopUp]);
}

void MainScreen::lamp(int column, const char* name, LampColour colour) {
    std::lock_guard g(lock_);
    if (std::string_view(name) == "CD") {
        const bool up = colour == LampColour::On;
        if (up && !carrier_) carrierSince_ = monotonicMs();
        carrier_ = up;
    }
    const Color c =
        colour == LampColour::On ? palette_[Role::StatusLampOn] : palette_[Role::StatusLampOff];
    lamps_[column] = {name, c};
    statusText(column, name, c);
}

void MainScreen::errorMark(int /*column*/, const std::string& text) {
    // The mark goes just left of the port field, which starts at column 68.
    std::lock_guard g(lock_);
    lamps_[67] = {text.empty() ? " " : text, palette_[Role::StatusLampOn]};
    statusText(67, lamps_[67].first, lamps_[67].second);
}

void MainScreen::countdownShow(const std::string& title, const std::string& text, bool framed,
                               bool jump) {
    std::lock_guard g(lock_);
    if (!framed) {
        action(text);
        return;
    }
    const CountdownPlacement p =
        countdownPlacement(screen_->columns(), screen_->rows(), static_cast<int>(text.size()), jump,
                           static_cast<unsigned>(monotonicMs()));
    if (!countdown_ || jump) {
        countdown_ =
            std::make_unique<Window>(*screen_, p.column, p.row, p.width, p.height,
                                     palette_[Role::PopUp], title, Window::Single, 1, Color(7, 0));
    }
    (*countdown_)(1, 2);
    countdown_->clearLine();
    countdown_->centre(2, text);
    +*countdown_;
}

void MainScreen::countdownHide() {
    std::lock_guard g(lock_);
    countdown_.reset();
}

// ---- handshake ----

void MainScreen::handshakeBegin() {
    std::lock_guard g(lock_);
    for (int row : {5, 7, 8}) {
        (*action_)(1, row);
        action_->clearLine();
    }
    actionText(4, 4, "EMSI:", palette_[Role::Action]);
    actionText(6, 2, "Осталось:"_cp, palette_[Role::Action]);
}

void MainScreen::handshakeEnd() {
    std::lock_guard g(lock_);
    for (int row : {4, 6}) {
        (*action_)(1, row);
        action_->clearLine();
    }
}

void MainScreen::phaseLabel(const std::string& label) {
    std::lock_guard g(lock_);
    (*action_)(10, 4);
    action_->clearLine();
    actionText(4, 10, label.empty() ? std::string("<Ничего>"_cp) : label,
               palette_[Role::ActionBold]);
}

void MainScreen::countdown(unsigned seconds) {
    std::lock_guard g(lock_);
    (*action_)(12, 6);
    action_->clearLine();
    actionText(6, 12, fmt("%u", seconds) + " сек."_cp, palette_[Role::Action]);
}

void MainScreen::abortNotice() {
    std::lock_guard g(lock_);
    (*action_)(2, 6);
    action_->clearLine();
    action_->setColour(palette_[Role::ActionBold]);
    action_->centre(6, "Нажат Esc, положим трубку!"_cp);
    action_->setColour(palette_[Role::Action]);
}

void MainScreen::abortDone() {
    std::lock_guard g(lock_);
    (*action_)(1, 6);
    action_->clearLine();
}

void MainScreen::identLine(int row, const std::string& text) {
    std::lock_guard g(lock_);
    const std::string t = cut(text, 76);
    areaText(row, 1 + static_cast<int>((76 - t.size()) / 2), t);
}

// ---- transfer progress ----

void MainScreen::open() {
    std::lock_guard g(lock_);
    if (progress_) return;
    const int w = std::max(console_.columns(), 80);
    if (terminal_) // a pop-up over the terminal window, the same lines inside its frame
        progress_ =
            std::make_unique<Window>(*screen_, (w - 30) / 2 + 1, 6, 30, 11, palette_[Role::PopUp],
                                     "", Window::Single, 1, Color(7, 0));
    else
        progress_ = std::make_unique<Window>(*screen_, w - 28, 3, 28, 9, palette_[Role::Action]);
    progress_->setWrap(false);
    static const char* const kCaptions[6] = {"    Файл :"_cp, "  Размер :"_cp, " Позиция :"_cp,
                                             "    Блок :"_cp, "     СВС :"_cp, "   Время :"_cp};
    (*progress_)(2, 2) << "  Hачало : Ожидаю..."_cp;
    for (int i = 0; i < 6; ++i)
        (*progress_)(2, 3 + i) << kCaptions[i];
    +*progress_;
}

void MainScreen::close() {
    std::lock_guard g(lock_);
    progress_.reset();
}

bool MainScreen::isOpen() const {
    std::lock_guard g(lock_);
    return progress_ != nullptr;
}

void MainScreen::progressLine(int row, int column, const std::string& text) {
    std::lock_guard g(lock_);
    if (!progress_) return;
    (*progress_)(column, row);
    progress_->clearLine();
    *progress_ << cut(text, progress_->width() - column + 1);
}

void MainScreen::state(const std::string& label, const std::string& text) {
    progressLine(2, 2, label + " : " + text);
}
void MainScreen::file(const std::string& name, long size) {
    progressLine(3, 13, name);
    progressLine(4, 13, fmt("%ld", size));
}
void MainScreen::block(long length) {
    progressLine(6, 13, fmt("%ld", length));
}
void MainScreen::position(long pos, long percent) {
    progressLine(5, 13, fmt("%ld, %ld%%", pos, percent));
}
void MainScreen::errors(int count) {
    std::lock_guard g(lock_);
    if (!progress_) return;
    (*progress_)(24, 5) << fmt("[%2d]", count);
}
void MainScreen::cps(long c, long efficiency) {
    progressLine(7, 13, fmt("%ld, %ld%%", c, efficiency));
}
void MainScreen::times(const std::string& elapsed, const std::string& remaining) {
    progressLine(8, 13, elapsed + " / " + remaining);
}

void MainScreen::sessionTotals(bool receiving, int files, unsigned long bytes, long c,
                               long efficiency) {
    std::lock_guard g(lock_);
    const int row = receiving ? 9 : 10;
    if (row > queue_->height()) return;
    queue_->setColour(palette_[Role::Action]);
    (*queue_)(40, row) << fmt("%3d/%lu", files, bytes);
    (*queue_)(68, row) << fmt("%-4ld", c);
    (*queue_)(73, row) << fmt("%ld%%", efficiency);
}

} // namespace kolok::ui
