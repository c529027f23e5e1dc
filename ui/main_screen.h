// The main screen: the framed log, action and queue areas, the top line, the status line with
// its thread, the modem monitor, the transfer progress window and the operator's keys. It is
// the drawing side of every view interface of the program; the headless defaults stay in use
// when there is no terminal.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log_view.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "ui/dialog.h"
#include "ui/mail_dialogs.h"
#include "ui/main_loop_view.h"
#include "ui/modem_view.h"
#include "ui/popups.h"
#include "ui/queue_view.h"
#include "ui/session_screen.h"
#include "ui/session_view.h"
#include "ui/terminal_view.h"
#include "ui/transfer_view.h"
#include "ui/window.h"

namespace kolok {
class Log;
}

namespace kolok::ui {

// The coloured elements, in the order of the Video section's keywords.
enum class Role {
    Status,
    StatusLampOn,
    StatusLampOff,
    Border,
    Action,
    ActionBold,
    Abort,
    PopUp,
    PopUpItem,
    PopUpBold,
    Terminal,
    Help,
    HelpBold,
    QueueCrash,
    QueueNormal,
    QueueHold,
    QueuePtr,
    ModemTo,
    ModemCtl,
    Count
};

struct Palette {
    std::array<Color, static_cast<int>(Role::Count)> colour;
    Color operator[](Role r) const { return colour[static_cast<std::size_t>(r)]; }
};

// The colours from the Video settings (0: the default of a colour or monochrome display).
Palette makePalette(const std::array<std::uint8_t, 19>& settings, bool colourDisplay);
// Whether the display counts as colour: the VideoMode number when set (its monochrome and
// black-and-white modes are not), else what the terminal says.
bool colourDisplay(int videoMode, bool terminalColour);

struct MainScreenOptions {
    std::array<std::uint8_t, 19> colours{};
    int videoMode = 0;
    bool monitor = false;           // Window
    int monitorX = 1, monitorY = 1; // WindowAt
    unsigned monitorOff = 0;        // WindowOff, seconds
    std::string identity;           // top line from column 2 (CP866)
    std::string inbound;            // free space shown on the status line
    int port = 1;
    bool sound = false;      // the abort pop-up's beep
    int foreGroundDelta = 0; // the status line thread's priority below the main thread
    // The line's lamps (draws through lamp() and errorMark()); the zone mail hour, the
    // splitter and the busy-flag processor; the connect speed; seconds connected in all.
    std::function<void()> lineStatus;
    std::function<bool()> zoneMailHour, splitterBusy, bsyBusy;
    std::function<long()> speed;
    std::function<std::uint32_t()> onlineSeconds;
    // The queue's browsing (Alt-V): whether it has more entries than rows, one line up or down
    // (false at either end), and back to the cursor.
    std::function<bool()> browsable, scrollUp, scrollDown;
    std::function<void()> endBrowse;
    // The help window: whether a byte waits on the line, and the nodelist cache's fill and hit
    // percentages.
    std::function<bool()> lineByte;
    std::function<std::pair<int, int>()> cache;
    // QueueStats: the receive statistics line; with it the statistics window's thread runs.
    std::function<std::string()> queueStats;
    // The clock of the pop-ups' waits and of the statistics window (the system's when null).
    const Clock* clock = nullptr;
};

class MainScreen : public LogView,
                   public QueueView,
                   public MainLoopView,
                   public ModemView,
                   public TransferView,
                   public SessionScreen,
                   public SessionView,
                   public TerminalView,
                   public DialogHost {
  public:
    // The console must be started; the screen is built at its size.
    MainScreen(Console& console, MainScreenOptions options);
    ~MainScreen() override;
    MainScreen(const MainScreen&) = delete;
    MainScreen& operator=(const MainScreen&) = delete;

    // Starts the status line thread (its start line goes to the log).
    void start(Log& log);
    // Stops the thread and gives the terminal back.
    void stop();
    // A program runs on the terminal: the screen gives way, and comes back afterwards.
    void suspend();
    void resume();
    // One refresh of the status and top lines (the thread's step; also rebuilds after a
    // change of the terminal's size).
    void refreshStatus();
    const Palette& palette() const { return palette_; }
    Screen& screen() { return *screen_; }

    // LogView
    int logWindowWidth() const override;
    void writeLogWindow(std::string_view text) override;

    // QueueView
    void scanPopupOpen(const std::string& address) override;
    void scanPopupClose() override;
    void setAction(const char* text) override;
    void actionLine(const std::string& text) override;
    void actionLine2(const std::string& text) override;
    int queueHeight() const override;
    void queueClear() override;
    void queueHeader(const std::string& text) override;
    void queueEmpty(const std::string& text) override;
    void queueRow(int row, const std::string& text, QueueView::Colour colour) override;
    void queueMarks(bool moreAbove, bool moreBelow) override;

    // MainLoopView, ModemView and SessionScreen
    void action(const std::string& text) override;
    void lastCall(bool answered, const std::string& text) override;
    void nextEvent(const std::string& name, const std::string& time) override;
    bool keyWaiting() override;
    int keyGet() override;
    // Drops the keys that wait.
    void keyClear();
    void tone(unsigned hertz, unsigned ms) override;
    // Insert in the main loop: the main loop's help, closed by a byte from the line too.
    void help() override;
    // The help window with any text (mainLoopHelpText, terminalHelpText of ui/popups.h).
    void help(std::string_view text, bool closeOnLineInput);
    int inputBox(std::size_t n, std::string& buffer, const std::string& title) override {
        return dialogs_.inputBox(n, buffer, title);
    }
    void browseQueue() override;
    void pollDialog() override;
    void sendDialog() override;
    void requestDialog() override;
    void terminalMode() override {
        if (terminalRun_)
            terminalRun_();
        else
            console_.beep();
    }
    // What the main loop's Alt-T runs.
    void setTerminalRun(std::function<void()> run) { terminalRun_ = std::move(run); }

    // The dialog boxes drawn over this screen.
    Dialogs& dialogs() { return dialogs_; }
    // The poll, send and request dialogs behind Alt-P, Alt-S and Alt-G (none: the keys beep).
    void setMailDialogs(MailDialogs* dialogs) { mailDialogs_ = dialogs; }
    // DialogHost
    Screen& dialogScreen() override { return *screen_; }
    int dialogKeyWait() override { return keyGet(); }
    DialogColours dialogColours() const override {
        return {palette_[Role::PopUp], palette_[Role::PopUpItem], palette_[Role::PopUpBold]};
    }
    void dialogModal(bool on) override;

    // ModemView
    void monitorText(const std::string& text, MonitorColour colour, bool clearRest) override;
    void lamp(int column, const char* name, LampColour colour) override;
    void errorMark(int column, const std::string& text) override;
    bool screenUp() const override { return true; }
    void countdownShow(const std::string& title, const std::string& text, bool framed,
                       bool jump) override;
    void countdownHide() override;

    // TransferView
    void open() override;
    void close() override;
    bool isOpen() const override;
    void state(const std::string& label, const std::string& text) override;
    void file(const std::string& name, long size) override;
    void block(long length) override;
    void position(long pos, long percent) override;
    void errors(int count) override;
    void cps(long cps, long efficiency) override;
    void times(const std::string& elapsed, const std::string& remaining) override;
    void sessionTotals(bool receiving, int files, unsigned long bytes, long cps,
                       long efficiency) override;
    int keyCheck(int mode) override;

    // SessionScreen
    void areaBegin(const std::string& title) override;
    void areaText(int row, int column, const std::string& text) override;

    // SessionView: the handshake lines of the action area and the identification rows.
    void handshakeBegin() override;
    void handshakeEnd() override;
    void phaseLabel(const std::string& label) override;
    void countdown(unsigned seconds) override;
    void abortNotice() override;
    void abortDone() override;
    int checkAbortKey() override { return checkAbortKey(0); }
    void identLine(int row, const std::string& text) override;

    // TerminalView (ui/terminal_screen.cpp).
    ui::Window* openTerminal() override;
    void closeTerminal() override;
    std::uint8_t terminalAttribute() const override { return palette_[Role::Terminal].attr(); }
    void terminalStatus(int state, bool capture) override;
    void showCursor(bool on) override;
    void followCursor() override;
    void help(const std::string& text) override;
    int terminalSendDialog(std::string& name, std::int32_t& variant) override;
    void pauseShow(int column, int row, const std::string& text) override;
    void pauseHide() override;
    int screenColumns() const override { return screen_->columns(); }
    int screenRows() const override { return screen_->rows(); }
    TransferView& progress() override { return *this; }
    // LogView in terminal mode.
    bool hasTerminalWindow() const override;
    bool terminalAtLineStart() const override;
    void writeTerminalWindow(std::string_view text) override;

    // The abort check of waits and transfers: 0, 27 (Esc confirmed, or Ctrl-A), 32 (Space,
    // mode 1) or 115 (Alt-S, mode 2). See ui/popups.h.
    int checkAbortKey(int mode) override;

  private:
    void build();   // the windows at the console's size
    void rebuild(); // after a size change: the windows again, their contents kept
    void drawFrame();
    void actionText(int row, int column, const std::string& text, Color colour);
    void progressLine(int row, int column, const std::string& text);
    void statusText(int column, const std::string& text, Color colour);
    void statusThread();
    void queueStatsThread();
    void queueStatsShow(); // one refresh of the statistics window
    class Keys;
    Popups popups();
    int nextKey(); // the console's key, or one taken back

    Console& console_;
    // Held by every drawing call, so that a rebuild after a resize replaces the windows
    // while no other thread draws.
    mutable std::recursive_mutex lock_;
    MainScreenOptions options_;
    Palette palette_;
    class Surface;
    std::unique_ptr<Surface> surface_;
    std::unique_ptr<Screen> screen_;
    std::unique_ptr<Window> background_, status_, top_, log_, action_, queue_, monitorFrame_,
        monitor_, progress_, popup_, countdown_, stats_;
    std::unique_ptr<Keys> keys_;
    std::string currentAction_;
    std::string queueTitle_;
    // What the status line shows now, redrawn only when it changes.
    std::array<std::string, 81> shown_;
    // The lamps as the line gave them (the line sends only changes): drawn again after a
    // rebuild.
    std::map<int, std::pair<std::string, Color>> lamps_;
    bool carrier_ = false;
    std::uint64_t carrierSince_ = 0; // steady ms
    std::uint64_t lastMonitor_ = 0;  // steady ms of the last monitor activity
    std::uint64_t started_ = 0;
    unsigned ticks_ = 0;
    std::string freeText_;
    int heldKey_ = 0;
    bool modal_ = false;  // a pop-up waits for the operator: no rebuild meanwhile
    int dialogDepth_ = 0; // dialogs open (they may open others): no rebuild either
    Dialogs dialogs_{*this};
    MailDialogs* mailDialogs_ = nullptr;
    // Terminal mode: its window, the pause window, and the status line's fields.
    std::unique_ptr<Window> terminal_, pause_;
    std::function<void()> terminalRun_;
    std::atomic<int> terminalState_{0};
    std::atomic<bool> terminalCapture_{false};

    Log* log_ptr_ = nullptr;
    std::thread thread_, statsThread_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool closing_ = false;
};

} // namespace kolok::ui
