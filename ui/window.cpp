#include "ui/window.h"

#include <algorithm>
#include <cstdio>

namespace kolok::ui {

namespace {

// Frame characters: corners top-left, top-right, bottom-left, bottom-right, then the
// horizontal and vertical lines, per style (CP866 box drawing).
constexpr unsigned char kFrame[3][6] = {{' ', ' ', ' ', ' ', ' ', ' '},
                                        {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA},
                                        {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3}};

} // namespace

std::string MemorySurface::row(int row1) const {
    std::string out;
    for (int c = 1; c <= columns_; ++c)
        out += static_cast<char>(cellChar(at(c, row1)));
    return out;
}

// ---- Screen ----

Screen::Screen(ScreenSurface& surface, int columns, int rows)
    : surface_(surface), columns_(columns), rows_(rows),
      shown_(static_cast<std::size_t>(columns * rows), 0) {}

Screen::~Screen() = default;

void Screen::attach(Window* w) {
    std::lock_guard g(mutex_);
    windows_.push_back(w);
}

void Screen::detach(Window* w) {
    std::lock_guard g(mutex_);
    windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
}

Cell Screen::composeCell(int column, int row) const {
    int shadow = -1;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        const Window& w = **it;
        if (!w.visible_) continue;
        if (column >= w.outerX_ && column < w.outerX_ + w.outerW_ && row >= w.outerY_ &&
            row < w.outerY_ + w.outerH_) {
            const Cell c = w.cell(column - w.outerX_, row - w.outerY_);
            return shadow >= 0 ? makeCell(cellChar(c), static_cast<std::uint8_t>(shadow)) : c;
        }
        if (shadow < 0 && w.inShadow(column, row)) shadow = w.shadowAttr_;
    }
    return makeCell(' ', shadow >= 0 ? static_cast<std::uint8_t>(shadow) : 0x07);
}

Cell Screen::composed(int column, int row) const {
    std::lock_guard g(mutex_);
    return composeCell(column, row);
}

void Screen::redraw(int left, int top, int width, int height) {
    std::lock_guard g(mutex_);
    const int x0 = std::max(0, left), y0 = std::max(0, top);
    const int x1 = std::min(columns_, left + width), y1 = std::min(rows_, top + height);
    if (x0 >= x1 || y0 >= y1) return;
    std::vector<Cell> row(static_cast<std::size_t>(x1 - x0));
    bool any = false;
    for (int y = y0; y < y1; ++y) {
        // One segment per row, from the first changed cell to the last.
        int first = -1, last = -1;
        for (int x = x0; x < x1; ++x) {
            const Cell c = composeCell(x, y);
            Cell& s = shown_[static_cast<std::size_t>(y * columns_ + x)];
            if (s != c) {
                s = c;
                if (first < 0) first = x;
                last = x;
            }
            row[static_cast<std::size_t>(x - x0)] = c;
        }
        if (first >= 0) {
            surface_.write(y, first, row.data() + (first - x0), last - first + 1);
            any = true;
        }
    }
    if (any) surface_.flush();
}

void Screen::repaint() {
    std::lock_guard g(mutex_);
    std::fill(shown_.begin(), shown_.end(), Cell{0});
    redraw(0, 0, columns_, rows_);
}

// ---- Window ----

Window::Window(Screen& screen, int x, int y, int width, int height, Color colour,
               std::string_view title, int frame, int shadow, Color shadowColour)
    : screen_(screen), colour_(colour), frame_(frame ? 1 : 0), shadow_(shadow),
      shadowAttr_(shadowColour.attr()), frameColour_(colour) {
    const int f = frame ? 1 : 0;
    outerX_ = x - 1;
    outerY_ = y - 1;
    outerW_ = std::max(width, 2 * f + 1);
    outerH_ = std::max(height, 2 * f + 1);
    width_ = outerW_ - 2 * f;
    height_ = outerH_ - 2 * f;
    left_ = outerX_ + f;
    top_ = outerY_ + f;
    buffer_.assign(static_cast<std::size_t>(outerW_ * outerH_), makeCell(' ', colour.attr()));
    frameStyle_ = frame < 0 || frame > 2 ? 1 : frame;
    drawFrame();
    if (!title.empty() && f) setTitle(title, colour);
    screen_.attach(this);
}

Window::~Window() {
    std::lock_guard g(screen_.lock());
    hide();
    screen_.detach(this);
}

void Window::drawFrame() {
    if (!frame_) return;
    const unsigned char* k = kFrame[frameStyle_];
    const std::uint8_t a = frameColour_.attr();
    auto at = [&](int ox, int oy, unsigned char c) {
        buffer_[static_cast<std::size_t>(oy * outerW_ + ox)] = makeCell(c, a);
    };
    for (int i = 1; i < outerW_ - 1; ++i) {
        at(i, 0, k[4]);
        at(i, outerH_ - 1, k[4]);
    }
    for (int j = 1; j < outerH_ - 1; ++j) {
        at(0, j, k[5]);
        at(outerW_ - 1, j, k[5]);
    }
    at(0, 0, k[0]);
    at(outerW_ - 1, 0, k[1]);
    at(0, outerH_ - 1, k[2]);
    at(outerW_ - 1, outerH_ - 1, k[3]);
}

void Window::setFrameColour(Color c) {
    std::lock_guard g(screen_.lock());
    frameColour_ = c;
    drawFrame();
    redrawAll();
}

void Window::setTitle(std::string_view title, Color colour, int x, bool bottom) {
    std::lock_guard g(screen_.lock());
    const int len =
        static_cast<int>(std::min<std::size_t>(title.size(), static_cast<std::size_t>(outerW_)));
    int ox = x > 0 ? x - 1 : (outerW_ - len) / 2;
    const int oy = bottom ? outerH_ - 1 : 0;
    for (int i = 0; i < len && ox + i < outerW_; ++i)
        buffer_[static_cast<std::size_t>(oy * outerW_ + ox + i)] =
            makeCell(static_cast<unsigned char>(title[static_cast<std::size_t>(i)]), colour.attr());
    if (visible_) screen_.redraw(outerX_, outerY_ + oy, outerW_, 1);
}

void Window::putOuter(int ox, int oy, unsigned char c, Color colour) {
    std::lock_guard g(screen_.lock());
    if (ox < 0 || oy < 0 || ox >= outerW_ || oy >= outerH_) return;
    buffer_[static_cast<std::size_t>(oy * outerW_ + ox)] = makeCell(c, colour.attr());
    if (visible_) screen_.redraw(outerX_ + ox, outerY_ + oy, 1, 1);
}

bool Window::inShadow(int column, int row) const {
    const int x0 = outerX_, y0 = outerY_, x1 = outerX_ + outerW_, y1 = outerY_ + outerH_;
    switch (shadow_) {
    case 1: // right and below
        return (column == x1 && row > y0 && row <= y1) ||
               (row == y1 && column > x0 && column <= x1);
    case 2: // left and below
        return (column == x0 - 1 && row > y0 && row <= y1) ||
               (row == y1 && column >= x0 - 1 && column < x1 - 1);
    case 3: // left and above
        return (column == x0 - 1 && row >= y0 - 1 && row < y1 - 1) ||
               (row == y0 - 1 && column >= x0 - 1 && column < x1 - 1);
    case 4: // right and above
        return (column == x1 && row >= y0 - 1 && row < y1 - 1) ||
               (row == y0 - 1 && column > x0 && column <= x1);
    default:
        return false;
    }
}

void Window::redrawAll() {
    if (!visible_ && shadow_ == 0) return;
    screen_.redraw(outerX_ - 1, outerY_ - 1, outerW_ + 2, outerH_ + 2);
}

void Window::redrawInner(int x, int y, int w, int h) {
    if (visible_) screen_.redraw(left_ + x, top_ + y, w, h);
}

Window& Window::operator+() {
    std::lock_guard g(screen_.lock());
    if (!visible_) {
        visible_ = true;
        redrawAll();
    }
    return *this;
}

Window& Window::operator-() {
    std::lock_guard g(screen_.lock());
    if (visible_) {
        visible_ = false;
        screen_.redraw(outerX_ - 1, outerY_ - 1, outerW_ + 2, outerH_ + 2);
    }
    return *this;
}

Window& Window::clear() {
    std::lock_guard g(screen_.lock());
    for (int j = 0; j < height_; ++j)
        for (int i = 0; i < width_; ++i)
            buffer_[static_cast<std::size_t>((top_ - outerY_ + j) * outerW_ + left_ - outerX_ +
                                             i)] = makeCell(' ', colour_.attr());
    x_ = y_ = 0;
    redrawInner(0, 0, width_, height_);
    return *this;
}

Window& Window::operator()(int x, int y) {
    std::lock_guard g(screen_.lock());
    if (x >= 1 && x <= width_) x_ = x - 1;
    if (y >= 1 && y <= height_) y_ = y - 1;
    return *this;
}

void Window::put(int x, int y, unsigned char c) {
    buffer_[static_cast<std::size_t>((top_ - outerY_ + y) * outerW_ + left_ - outerX_ + x)] =
        makeCell(c, colour_.attr());
}

void Window::newLine() {
    if (++y_ >= height_) {
        y_ = height_ - 1;
        if (wrap_) scrollUp();
    }
}

void Window::putChar(unsigned char c) {
    std::lock_guard g(screen_.lock());
    switch (c) {
    case 8:
        if (x_ > 0) --x_;
        return;
    case 10:
        newLine();
        return;
    case 13:
        x_ = 0;
        return;
    default:
        break;
    }
    put(x_, y_, c);
    redrawInner(x_, y_, 1, 1);
    if (x_ + 1 < width_) {
        ++x_;
    } else if (wrap_) {
        x_ = 0;
        newLine();
    }
}

void Window::putString(std::string_view text) {
    std::lock_guard g(screen_.lock());
    // The rows written since the last redraw, redrawn as one rectangle.
    int dirtyTop = -1, dirtyBottom = -1;
    auto flushDirty = [&] {
        if (dirtyTop >= 0) redrawInner(0, dirtyTop, width_, dirtyBottom - dirtyTop + 1);
        dirtyTop = dirtyBottom = -1;
    };
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == 8 || c == 10 || c == 13) {
            if (c == 10 && y_ + 1 >= height_ && wrap_) flushDirty(); // the scroll redraws
            if (c == 8) {
                if (x_ > 0) --x_;
            } else if (c == 13) {
                x_ = 0;
            } else {
                newLine();
            }
            continue;
        }
        put(x_, y_, c);
        if (dirtyTop < 0 || y_ < dirtyTop) dirtyTop = y_;
        if (y_ > dirtyBottom) dirtyBottom = y_;
        if (++x_ >= width_) {
            // A piece that reached the right edge goes on at the start of the next line.
            x_ = 0;
            if (y_ + 1 >= height_ && wrap_) flushDirty();
            newLine();
        }
    }
    flushDirty();
}

void Window::scrollUp() {
    std::lock_guard g(screen_.lock());
    if (!wrap_) return;
    const int ix = left_ - outerX_, iy = top_ - outerY_;
    for (int j = 0; j + 1 < height_; ++j)
        std::copy_n(buffer_.begin() + (iy + j + 1) * outerW_ + ix, width_,
                    buffer_.begin() + (iy + j) * outerW_ + ix);
    for (int i = 0; i < width_; ++i)
        put(i, height_ - 1, ' ');
    redrawInner(0, 0, width_, height_);
}

void Window::clearLine() {
    std::lock_guard g(screen_.lock());
    for (int i = x_; i < width_; ++i)
        put(i, y_, ' ');
    redrawInner(x_, y_, width_ - x_, 1);
}

void Window::clearSpan(int fromX, int fromY, int toX, int toY) {
    std::lock_guard g(screen_.lock());
    const int from =
        (std::clamp(fromY, 1, height_) - 1) * width_ + std::clamp(fromX, 1, width_) - 1;
    const int to = (std::clamp(toY, 1, height_) - 1) * width_ + std::clamp(toX, 1, width_) - 1;
    if (from > to) return;
    for (int i = from; i <= to; ++i)
        put(i % width_, i / width_, ' ');
    redrawInner(0, from / width_, width_, to / width_ - from / width_ + 1);
}

void Window::centre(int y, std::string_view text) {
    std::lock_guard g(screen_.lock());
    const int len = static_cast<int>(text.size());
    const int x = len >= width_ ? 1 : (width_ - len) / 2 + 1;
    (*this)(x, y);
    putString(text);
}

void Window::move(int x, int y) {
    std::lock_guard g(screen_.lock());
    const bool was = visible_;
    hide();
    left_ += (x - 1) - outerX_;
    top_ += (y - 1) - outerY_;
    outerX_ = x - 1;
    outerY_ = y - 1;
    if (was) show();
}

void Window::setPhysicalCursor(bool force) {
    std::lock_guard g(screen_.lock());
    if (force || x_ != lastX_ || y_ != lastY_) {
        lastX_ = x_;
        lastY_ = y_;
        screen_.surface().placeCursor(top_ + y_, left_ + x_);
        screen_.surface().flush();
    }
}

namespace {
template <typename T> std::string formatted(const char* fmt, T v) {
    char block[40];
    std::snprintf(block, sizeof block, fmt, v);
    return block;
}
} // namespace

Window& Window::operator<<(long v) {
    return *this << formatted("%ld", v);
}
Window& Window::operator<<(unsigned long v) {
    return *this << formatted("%lu", v);
}
Window& Window::operator<<(int v) {
    return *this << formatted("%d", v);
}
Window& Window::operator<<(unsigned int v) {
    return *this << formatted("%u", v);
}
Window& Window::operator<<(const void* p) {
    return *this << formatted("%p", p);
}

// ---- Cursor ----

Cursor::Cursor(Screen& screen, bool show) : screen_(screen), visible_(show) {
    std::lock_guard g(screen_.lock());
    screen_.surface().showCursor(show);
}

Cursor::~Cursor() {
    std::lock_guard g(screen_.lock());
    screen_.surface().showCursor(true);
}

Cursor& Cursor::operator+() {
    std::lock_guard g(screen_.lock());
    visible_ = true;
    screen_.surface().showCursor(true);
    screen_.surface().flush();
    return *this;
}

Cursor& Cursor::operator-() {
    std::lock_guard g(screen_.lock());
    visible_ = false;
    screen_.surface().showCursor(false);
    screen_.surface().flush();
    return *this;
}

} // namespace kolok::ui
