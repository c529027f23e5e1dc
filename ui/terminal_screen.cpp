// The main screen's side of terminal mode: the terminal window over the areas, the status
// line's terminal fields, the pop-ups the terminal opens.
#include "platform/cp866.h"
#include "ui/main_screen.h"
#include "ui/terminal_dialog.h"

namespace kolok::ui {

Window* MainScreen::openTerminal() {
    std::lock_guard g(lock_);
    if (terminal_) return terminal_.get();
    for (Window* w : {log_.get(), action_.get(), queue_.get(), monitor_.get()})
        if (w) w->hide();
    terminal_ = std::make_unique<Window>(*screen_, 1, 1, screen_->columns(), screen_->rows() - 1,
                                         palette_[Role::Terminal]);
    terminal_->setWrap(true);
    +*terminal_;
    return terminal_.get();
}

void MainScreen::closeTerminal() {
    std::lock_guard g(lock_);
    pause_.reset();
    terminal_.reset();
    for (Window* w : {log_.get(), action_.get(), queue_.get()})
        w->show();
}

bool MainScreen::hasTerminalWindow() const {
    std::lock_guard g(lock_);
    return terminal_ != nullptr;
}

bool MainScreen::terminalAtLineStart() const {
    std::lock_guard g(lock_);
    if (!terminal_) return true;
    std::lock_guard s(screen_->lock()); // the terminal writes its window under this one
    return terminal_->cursorX() == 0;
}

void MainScreen::writeTerminalWindow(std::string_view text) {
    std::lock_guard g(lock_);
    if (terminal_) {
        *terminal_ << text;
        terminal_->setPhysicalCursor(false);
    }
}

void MainScreen::terminalStatus(int state, bool capture) {
    terminalState_ = state;
    terminalCapture_ = capture;
    refreshStatus();
}

void MainScreen::showCursor(bool on) {
    std::lock_guard g(lock_);
    console_.showCursor(on);
    console_.flush();
}

void MainScreen::followCursor() {
    std::lock_guard g(lock_);
    if (terminal_) terminal_->setPhysicalCursor(false);
}

int MainScreen::terminalSendDialog(std::string& name, std::int32_t& variant) {
    return ui::terminalSendDialog(dialogs_, name, variant);
}

void MainScreen::help(const std::string& text) {
    help(std::string_view(text), false);
    std::lock_guard g(lock_);
    if (terminal_) terminal_->setPhysicalCursor(true);
}

void MainScreen::pauseShow(int column, int row, const std::string& text) {
    std::lock_guard g(lock_);
    if (!pause_ || pause_->left() != column || pause_->top() != row) {
        pause_ = std::make_unique<Window>(*screen_, column, row, 45, 5, palette_[Role::PopUp],
                                          " Пауза "_cp, Window::Single, 1, Color(7, 0));
        pause_->setWrap(false);
    }
    (*pause_)(1, 2);
    pause_->clearLine();
    pause_->centre(2, text);
    +*pause_;
}

void MainScreen::pauseHide() {
    std::lock_guard g(lock_);
    pause_.reset();
}

} // namespace kolok::ui
