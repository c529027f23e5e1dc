#include "ui/ansi.h"

#include <algorithm>
#include <cstdio>

#include "ui/window.h"

namespace kolok::ui {

// ---- WindowAnsiScreen ----

int WindowAnsiScreen::width() const {
    return window_.width();
}
int WindowAnsiScreen::height() const {
    return window_.height();
}
int WindowAnsiScreen::column() const {
    return window_.cursorX() + 1;
}
int WindowAnsiScreen::row() const {
    return window_.cursorY() + 1;
}
void WindowAnsiScreen::moveTo(int column, int row) {
    window_(column, row);
}
void WindowAnsiScreen::show(unsigned char c) {
    window_.putChar(c);
}
void WindowAnsiScreen::clearSpan(int fromColumn, int fromRow, int toColumn, int toRow) {
    window_.clearSpan(fromColumn, fromRow, toColumn, toRow);
}
void WindowAnsiScreen::setAttribute(std::uint8_t attr) {
    window_.setColour(Color::ofAttr(attr));
}

// ---- AnsiInterpreter ----

const AnsiInterpreter::Transition AnsiInterpreter::kGround[] = {
    {0x00, 0xFF, Action::Show},
};

const AnsiInterpreter::Transition AnsiInterpreter::kSequence[] = {
    {'0', '9', Action::Digit},    {';', ';', Action::Separator}, {'A', 'D', Action::Final},
    {'H', 'H', Action::Final},    {'J', 'K', Action::Final},     {'f', 'f', Action::Final},
    {'m', 'n', Action::Final},    {'s', 's', Action::Final},     {'u', 'u', Action::Final},
    {0x00, 0xFF, Action::Reject},
};

const AnsiInterpreter::Final AnsiInterpreter::kFinals[] = {
    {'A', &AnsiInterpreter::cursorUp},     {'B', &AnsiInterpreter::cursorDown},
    {'C', &AnsiInterpreter::cursorRight},  {'D', &AnsiInterpreter::cursorLeft},
    {'H', &AnsiInterpreter::position},     {'f', &AnsiInterpreter::position},
    {'J', &AnsiInterpreter::eraseDisplay}, {'K', &AnsiInterpreter::eraseLine},
    {'m', &AnsiInterpreter::attributes},   {'n', &AnsiInterpreter::statusReport},
    {'s', &AnsiInterpreter::saveCursor},   {'u', &AnsiInterpreter::restoreCursor},
};

AnsiInterpreter::AnsiInterpreter(AnsiScreen& screen, std::uint8_t normal)
    : screen_(screen), normal_(normal), attr_(normal) {}

void AnsiInterpreter::reset() {
    end();
    count_ = 0;
    sequence_.clear();
    savedColumn_ = savedRow_ = 1;
    attr_ = normal_;
    screen_.setAttribute(attr_);
}

void AnsiInterpreter::start() {
    state_ = State::Sequence;
    params_.fill(0);
    count_ = 1;
    sequence_.assign("\x1b[");
}

AnsiInterpreter::Action AnsiInterpreter::actionOf(unsigned char c) const {
    auto find = [c](const auto& rows) {
        for (const Transition& t : rows)
            if (c >= t.first && c <= t.last) return t.action;
        return Action::Reject;
    };
    return state_ == State::Ground ? find(kGround) : find(kSequence);
}

void AnsiInterpreter::feed(unsigned char c) {
    if (state_ == State::Sequence) sequence_ += static_cast<char>(c);
    switch (actionOf(c)) {
    case Action::Show:
        screen_.show(c);
        return;
    case Action::Digit: {
        int& p = params_[static_cast<std::size_t>(count_ - 1)];
        p = std::min(p * 10 + (c - '0'), kMaxValue);
        break;
    }
    case Action::Separator:
        if (count_ == kMaxParameters) return reject();
        ++count_;
        break;
    case Action::Final:
        for (const Final& f : kFinals)
            if (f.c == c) {
                if (!(this->*f.run)()) return reject();
                break;
            }
        count_ = 0;
        end();
        return;
    case Action::Reject:
        return reject();
    }
    if (sequence_.size() > kMaxSequence) reject();
}

void AnsiInterpreter::reject() {
    end();
    count_ = 0;
    for (char b : sequence_)
        screen_.show(static_cast<unsigned char>(b));
    sequence_.clear();
}

void AnsiInterpreter::formFeed() {
    screen_.clearSpan(1, 1, screen_.width(), screen_.height());
    screen_.moveTo(1, 1);
}

void AnsiInterpreter::tab() {
    // Up to the next stop, or to the end of the row when no stop is left on it.
    const int column = screen_.column();
    const int blanks = std::min(8 - (column - 1) % 8, screen_.width() - column + 1);
    for (int i = 0; i < blanks; ++i)
        screen_.show(' ');
}

int AnsiInterpreter::count(int index) const {
    const int v = index < count_ ? params_[static_cast<std::size_t>(index)] : 0;
    return v == 0 ? 1 : v;
}

namespace {
// A position 1..n moved by delta, continuing at the other end past either end.
int wrapped(int at, int delta, int n) {
    const int r = (at - 1 + delta) % n;
    return (r < 0 ? r + n : r) + 1;
}
} // namespace

bool AnsiInterpreter::cursorUp() {
    screen_.moveTo(screen_.column(), wrapped(screen_.row(), -count(0), screen_.height()));
    return true;
}

bool AnsiInterpreter::cursorDown() {
    screen_.moveTo(screen_.column(), wrapped(screen_.row(), count(0), screen_.height()));
    return true;
}

bool AnsiInterpreter::cursorRight() {
    screen_.moveTo(wrapped(screen_.column(), count(0), screen_.width()), screen_.row());
    return true;
}

bool AnsiInterpreter::cursorLeft() {
    screen_.moveTo(wrapped(screen_.column(), -count(0), screen_.width()), screen_.row());
    return true;
}

bool AnsiInterpreter::position() {
    screen_.moveTo(std::min(count(1), screen_.width()), std::min(count(0), screen_.height()));
    return true;
}

bool AnsiInterpreter::eraseDisplay() {
    const int w = screen_.width(), h = screen_.height();
    switch (params_[0]) {
    case 0:
        screen_.clearSpan(screen_.column(), screen_.row(), w, h);
        break;
    case 1:
        screen_.clearSpan(1, 1, screen_.column(), screen_.row());
        break;
    case 2:
        screen_.clearSpan(1, 1, w, h);
        break;
    default: // other erase requests are ignored
        break;
    }
    return true;
}

bool AnsiInterpreter::eraseLine() {
    if (params_[0] != 0) return false;
    screen_.clearSpan(screen_.column(), screen_.row(), screen_.width(), screen_.row());
    return true;
}

bool AnsiInterpreter::attributes() {
    // ANSI colour order to the text-mode colours.
    static constexpr std::uint8_t kColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::uint8_t a = attr_;
    for (int i = 0; i < count_; ++i) {
        const int p = params_[static_cast<std::size_t>(i)];
        if (p == 0) {
            a = normal_;
        } else if (p == 1) {
            a |= 0x08;
        } else if (p == 5 || p == 6) {
            a |= 0x80;
        } else if (p == 7) {
            a = static_cast<std::uint8_t>((a << 4) | (a >> 4));
        } else if (p == 8) {
            const std::uint8_t bg = (a >> 4) & 7;
            a = static_cast<std::uint8_t>(bg << 4 | bg);
        } else if (p >= 30 && p <= 37) {
            a = static_cast<std::uint8_t>((a & 0xF8) | kColour[p - 30]);
        } else if (p >= 40 && p <= 47) {
            a = static_cast<std::uint8_t>((a & 0x8F) | kColour[p - 40] << 4);
        } else if (p != 2 && p != 3 && p != 4 && p != 9 && p != 10) {
            return false;
        }
    }
    attr_ = a;
    screen_.setAttribute(attr_);
    return true;
}

bool AnsiInterpreter::statusReport() {
    if (params_[0] == 6) { // other requests are ignored
        char report[32];
        std::snprintf(report, sizeof report, "%c[%d;%dR", 27, screen_.row(), screen_.column());
        screen_.answer(report);
    }
    return true;
}

bool AnsiInterpreter::saveCursor() {
    savedColumn_ = screen_.column();
    savedRow_ = screen_.row();
    return true;
}

bool AnsiInterpreter::restoreCursor() {
    screen_.moveTo(std::min(savedColumn_, screen_.width()), std::min(savedRow_, screen_.height()));
    return true;
}

} // namespace kolok::ui
