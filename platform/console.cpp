#include "platform/console.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/cp866.h"

#undef columns
#undef lines

namespace kolok {

namespace {

// Glyphs of the CP866 control bytes as the PC shows them.
constexpr char32_t kLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

// PC colour numbers (blue 1, red 4) to curses colour numbers (red 1, blue 4).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// The colour pair of a PC foreground (0..7) and background: pair 0 is grey on black.
short pairOf(int fg, int bg) {
    return static_cast<short>((bg * 8 + fg) ^ 7);
}

// Codes the xterm forms of modified keys are defined with: above every curses key, and within
// 16 bits, which is what curses keeps for a defined key (the scan code is added).
constexpr int kDefined = 0x1000;

struct Modified {
    const char* xterm; // the key's CSI form with "%d" for the modifier
    const char* name;  // its terminfo name without the modifier digit
    int plain, alt, ctrl;
};
constexpr Modified kModified[] = {
    {"\033[1;%dA", "kUP", 0x48, 0x98, 0x8D},  {"\033[1;%dB", "kDN", 0x50, 0xA0, 0x91},
    {"\033[1;%dC", "kRIT", 0x4D, 0x9D, 0x74}, {"\033[1;%dD", "kLFT", 0x4B, 0x9B, 0x73},
    {"\033[1;%dH", "kHOM", 0x47, 0x97, 0x77}, {"\033[1;%dF", "kEND", 0x4F, 0x9F, 0x75},
    {"\033[2;%d~", "kIC", 0x52, 0xA2, 0x92},  {"\033[3;%d~", "kDC", 0x53, 0xA3, 0x93},
    {"\033[5;%d~", "kPRV", 0x49, 0x99, 0x84}, {"\033[6;%d~", "kNXT", 0x51, 0xA1, 0x76}};

constexpr int kAltLetter[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

int functionKey(int n) { // F1..F60 of curses: plain, shift, ctrl, ctrl-shift, alt
    const int group = (n - 1) / 12, k = (n - 1) % 12;
    static constexpr int base[5] = {0x3B, 0x54, 0x5E, 0, 0x68};
    static constexpr int high[5] = {0x85, 0x87, 0x89, 0, 0x8B};
    if (group > 4 || group == 3) return 0;
    return (k < 10 ? base[group] + k : high[group] + (k - 10)) << 8;
}

} // namespace

int pcKeyCode(int k, bool alt) {
    if (k >= kDefined && k < kDefined + 0x100) return (k - kDefined) << 8;
    if (alt) {
        if (k >= 'a' && k <= 'z') return kAltLetter[k - 'a'] << 8;
        if (k >= 'A' && k <= 'Z') return kAltLetter[k - 'A'] << 8;
        if (k >= '1' && k <= '9') return (0x78 + k - '1') << 8;
        if (k == '0') return 0x81 << 8;
        return 0;
    }
    if (k >= KEY_F(1) && k <= KEY_F(60)) return functionKey(k - KEY_F(0));
    switch (k) {
    case KEY_UP:
    case KEY_SR:
        return 0x4800;
    case KEY_DOWN:
    case KEY_SF:
        return 0x5000;
    case KEY_LEFT:
    case KEY_SLEFT:
        return 0x4B00;
    case KEY_RIGHT:
    case KEY_SRIGHT:
        return 0x4D00;
    case KEY_HOME:
    case KEY_SHOME:
        return 0x4700;
    case KEY_END:
    case KEY_SEND:
        return 0x4F00;
    case KEY_IC:
    case KEY_SIC:
        return 0x5200;
    case KEY_DC:
    case KEY_SDC:
        return 0x5300;
    case KEY_PPAGE:
    case KEY_SPREVIOUS:
        return 0x4900;
    case KEY_NPAGE:
    case KEY_SNEXT:
        return 0x5100;
    case KEY_BTAB: // Shift-Tab
        return 0x0F00;
    case KEY_BACKSPACE:
    case 127:
        return 8;
    case KEY_ENTER:
    case '\n':
        return 13;
    default:
        break;
    }
    if (k > 0 && k < 256) return k;
    return 0;
}

bool consoleUsable() {
    const char* term = std::getenv("TERM");
    if (!term || !*term || std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO);
}

Console::~Console() {
    stop();
}

bool Console::start() {
    std::lock_guard g(mutex_);
    if (started_) return true;
    std::setlocale(LC_CTYPE, "");
    std::fflush(stdout);
    SCREEN* s = ::newterm(nullptr, stdout, stdin);
    if (!s) return false;
    screen_ = s;
    ::set_escdelay(25);
    ::raw();
    ::noecho();
    ::nonl();
    ::intrflush(stdscr, FALSE);
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::leaveok(stdscr, TRUE);
    ::curs_set(0);
    cursorOn_ = false;
    colour_ = ::has_colors();
    if (colour_) {
        ::start_color();
        ::assume_default_colors(COLOR_WHITE, COLOR_BLACK);
        if (COLORS < 8 || COLOR_PAIRS < 64) colour_ = false;
        for (int bg = 0; colour_ && bg < 8; ++bg)
            for (int fg = 0; fg < 8; ++fg)
                if (pairOf(fg, bg) != 0)
                    ::init_pair(pairOf(fg, bg), kCursesColour[fg], kCursesColour[bg]);
    }
    // Modified navigation keys in their xterm forms, where the terminal defines none.
    // Curses may know them already under codes of its own (terminfo kUP5 ...): those codes
    // are mapped; the rest are defined with ours.
    modified_.clear();
    for (const Modified& m : kModified)
        for (int mod : {2, 3, 5}) {
            const int code = mod == 2 ? m.plain : mod == 3 ? m.alt : m.ctrl;
            char seq[16], name[16];
            std::snprintf(name, sizeof name, "%s%d", m.name, mod);
            const char* cap = ::tigetstr(name);
            if (cap && cap != reinterpret_cast<char*>(-1) && *cap)
                if (const int known = ::key_defined(cap); known > 0) modified_[known] = code << 8;
            std::snprintf(seq, sizeof seq, m.xterm, mod);
            const int known = ::key_defined(seq);
            if (known > 0)
                modified_[known] = code << 8;
            else
                ::define_key(seq, kDefined + code);
        }
    columns_ = COLS;
    rows_ = LINES;
    werase(stdscr);
    wrefresh(stdscr);
    started_ = true;
    return true;
}

void Console::stop() {
    std::lock_guard g(mutex_);
    if (!started_) return;
    started_ = false;
    ::curs_set(1);
    ::endwin();
    ::delscreen(static_cast<SCREEN*>(screen_));
    screen_ = nullptr;
}

void Console::suspend() {
    std::lock_guard g(mutex_);
    if (!started_ || suspended_) return;
    suspended_ = true;
    ::def_prog_mode();
    ::curs_set(1);
    ::endwin();
}

void Console::resume() {
    std::lock_guard g(mutex_);
    if (!started_ || !suspended_) return;
    suspended_ = false;
    ::reset_prog_mode();
    ::curs_set(cursorOn_ ? 1 : 0);
    ::clearok(curscr, TRUE);
    wrefresh(stdscr);
}

void Console::write(int row, int column, const std::uint16_t* cells, int count) {
    std::lock_guard g(mutex_);
    if (!started_) return;
    for (int i = 0; i < count; ++i) {
        if (row >= rows_ || column + i >= columns_) break;
        const unsigned ch = cells[i] & 0xFF;
        const unsigned attr = cells[i] >> 8;
        wchar_t wc[2] = {
            static_cast<wchar_t>(ch < 0x20 ? kLowGlyphs[ch]
                                           : cp866::toUnicode(static_cast<unsigned char>(ch))),
            0};
        attr_t a = A_NORMAL;
        short pair = 0;
        const int fg = attr & 15, bg = (attr >> 4) & 7;
        if (colour_) {
            pair = pairOf(fg & 7, bg);
            if (fg & 8) a |= A_BOLD;
        } else {
            // Monochrome: a light background is reverse video, a bright foreground bold.
            if (bg >= 4) a |= A_REVERSE;
            if (fg & 8) a |= A_BOLD;
        }
        cchar_t cc;
        ::setcchar(&cc, wc, a, pair, nullptr);
        mvwadd_wch(stdscr, row, column + i, &cc);
    }
}

void Console::flush() {
    std::lock_guard g(mutex_);
    if (started_ && !suspended_) wrefresh(stdscr);
}

void Console::placeCursor(int row, int column) {
    std::lock_guard g(mutex_);
    if (!started_) return;
    ::leaveok(stdscr, FALSE);
    wmove(stdscr, row, column);
}

void Console::showCursor(bool on) {
    std::lock_guard g(mutex_);
    if (!started_ || on == cursorOn_) return;
    cursorOn_ = on;
    ::curs_set(on ? 1 : 0);
    ::leaveok(stdscr, on ? FALSE : TRUE);
}

void Console::beep() {
    std::lock_guard g(mutex_);
    if (started_) ::beep();
}

int Console::readKey() {
    std::lock_guard g(mutex_);
    if (!started_ || suspended_) return 0;
    for (;;) {
        int k = pending_ >= 0 ? pending_ : wgetch(stdscr);
        pending_ = -1;
        if (k == ERR) return 0;
        if (k == KEY_RESIZE) continue; // taken by checkResize
        if (k == 27) {
            const int next = wgetch(stdscr);
            if (next == ERR) return 27;
            if (next == 27) {
                pending_ = next;
                return 27;
            }
            const int code = pcKeyCode(next, true);
            if (code) return code;
            continue;
        }
        if (const auto it = modified_.find(k); it != modified_.end()) return it->second;
        if (const int code = pcKeyCode(k, false)) return code;
    }
}

bool Console::checkResize() {
    std::lock_guard g(mutex_);
    if (!started_ || suspended_) return false;
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
        (ws.ws_col != columns_ || ws.ws_row != rows_))
        ::resizeterm(ws.ws_row, ws.ws_col);
    if (COLS == columns_ && LINES == rows_) return false;
    columns_ = COLS;
    rows_ = LINES;
    ::clearok(curscr, TRUE);
    return true;
}

} // namespace kolok
