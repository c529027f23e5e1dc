// The text window layer: colours, overlapping framed windows that keep their own cells, the
// text cursor of each window, the hardware cursor object and the composition of the screen.
// Cells are CP866 characters with a PC attribute (background x 16 + foreground). The screen
// composes them and hands changed row segments to a surface (the terminal, or memory in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolok::ui {

struct Color {
    std::uint8_t fg = 7, bg = 0;
    constexpr Color() = default;
    constexpr Color(int f, int b)
        : fg(static_cast<std::uint8_t>(f & 15)), bg(static_cast<std::uint8_t>(b & 7)) {}
    // An attribute byte 1..255 split the same way.
    static constexpr Color ofAttr(int a) { return Color(a & 15, (a >> 4) & 7); }
    constexpr std::uint8_t attr() const { return static_cast<std::uint8_t>(bg * 16 + fg); }
    constexpr bool operator==(const Color&) const = default;
};

// One screen cell: the CP866 character in the low byte, the attribute in the high byte.
using Cell = std::uint16_t;
constexpr Cell makeCell(unsigned char ch, std::uint8_t attr) {
    return static_cast<Cell>(ch | (attr << 8));
}
constexpr unsigned char cellChar(Cell c) {
    return static_cast<unsigned char>(c & 0xFF);
}
constexpr std::uint8_t cellAttr(Cell c) {
    return static_cast<std::uint8_t>(c >> 8);
}

// Where composed cells go: row and column 0-based, a segment of one row.
class ScreenSurface {
  public:
    virtual ~ScreenSurface() = default;
    virtual void write(int row, int column, const Cell* cells, int count) = 0;
    virtual void flush() {}
    virtual void placeCursor(int /*row*/, int /*column*/) {}
    virtual void showCursor(bool /*on*/) {}
};

// Cells kept in memory: the surface of the tests, and what the screen saves and restores.
class MemorySurface : public ScreenSurface {
  public:
    MemorySurface(int columns, int rows)
        : columns_(columns), rows_(rows), cells_(columns * rows, makeCell(' ', 7)) {}
    void write(int row, int column, const Cell* cells, int count) override {
        for (int i = 0; i < count; ++i)
            cells_[static_cast<std::size_t>(row * columns_ + column + i)] = cells[i];
        written_ += static_cast<std::size_t>(count);
    }
    Cell at(int column1, int row1) const {
        return cells_[static_cast<std::size_t>((row1 - 1) * columns_ + column1 - 1)];
    }
    // The characters of a 1-based row, as CP866 text.
    std::string row(int row1) const;
    std::size_t written() const { return written_; }
    int rows() const { return rows_; }
    void resetCount() { written_ = 0; }

  private:
    int columns_, rows_;
    std::vector<Cell> cells_;
    std::size_t written_ = 0;
};

class Window;

// The layered screen: the windows in creation order (the last on top), composed into the
// surface. Every operation of a window holds the screen's lock for its whole length, so
// threads writing into different windows do not interfere.
class Screen {
  public:
    Screen(ScreenSurface& surface, int columns, int rows);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    std::recursive_mutex& lock() { return mutex_; }
    ScreenSurface& surface() { return surface_; }

    // Composes the rectangle (0-based, clipped) and writes the cells that changed.
    void redraw(int left, int top, int width, int height);
    // Writes every cell again (after the terminal lost its contents).
    void repaint();
    // The composed cell at a 0-based position.
    Cell composed(int column, int row) const;

  private:
    friend class Window;
    void attach(Window* w);
    void detach(Window* w);
    Cell composeCell(int column, int row) const;

    ScreenSurface& surface_;
    int columns_, rows_;
    std::vector<Window*> windows_;
    std::vector<Cell> shown_; // what the surface holds
    mutable std::recursive_mutex mutex_;
};

class Window {
  public:
    enum Frame { NoFrame = 0, Double = 1, Single = 2 };
    // x, y: 1-based outer top-left corner; width, height: outer size; shadow 0..4.
    Window(Screen& screen, int x, int y, int width, int height, Color colour,
           std::string_view title = {}, int frame = NoFrame, int shadow = 0,
           Color shadowColour = Color(7, 0));
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Window& operator+(); // show
    Window& operator-(); // hide
    Window& show() { return +*this; }
    Window& hide() { return -*this; }
    Window& clear(); // operator-- of the layer: blanks, cursor 0, 0
    Window& operator--() { return clear(); }
    Window& operator()(int x, int y); // 1-based; a coordinate outside is left unchanged

    void putChar(unsigned char c);
    void putString(std::string_view text);
    void scrollUp();
    void clearLine();
    // Blanks from one inner cell to another in reading order (1-based, both included); the
    // cursor stays.
    void clearSpan(int fromX, int fromY, int toX, int toY);
    void centre(int y, std::string_view text);
    void move(int x, int y);
    void setPhysicalCursor(bool force);

    Window& operator<<(std::string_view text) {
        putString(text);
        return *this;
    }
    Window& operator<<(const char* text) { return *this << std::string_view(text); }
    Window& operator<<(const std::string& text) { return *this << std::string_view(text); }
    Window& operator<<(char c) {
        putChar(static_cast<unsigned char>(c));
        return *this;
    }
    Window& operator<<(long v);
    Window& operator<<(unsigned long v);
    Window& operator<<(int v);
    Window& operator<<(unsigned int v);
    Window& operator<<(const void* p);

    void setColour(Color c) { colour_ = c; }
    Color colour() const { return colour_; }
    void setWrap(bool on) { wrap_ = on; }
    // Titles drawn into the frame lines: the top one centred in the text colour, or both at a
    // given column and colour (x 1-based outer column; 0 centres).
    void setTitle(std::string_view title, Color colour, int x = 0, bool bottom = false);
    void setFrameColour(Color c);

    int width() const { return width_; }
    int height() const { return height_; }
    int left() const { return left_; }
    int top() const { return top_; }
    int cursorX() const { return x_; }
    int cursorY() const { return y_; }
    bool visible() const { return visible_; }
    // A cell of the window's own buffer (outer coordinates, 0-based).
    Cell cell(int ox, int oy) const { return buffer_[static_cast<std::size_t>(oy * outerW_ + ox)]; }
    // Writes one cell at an outer position (frame lines) without moving the cursor.
    void putOuter(int ox, int oy, unsigned char c, Color colour);

  private:
    friend class Screen;
    void drawFrame();
    void put(int x, int y, unsigned char c); // inner coordinates, current colour
    void redrawInner(int x, int y, int w, int h);
    void redrawAll();
    bool inShadow(int column, int row) const;
    void newLine();

    Screen& screen_;
    int x_ = 0, y_ = 0;
    int lastX_ = -1, lastY_ = -1;
    Color colour_;
    bool visible_ = false;
    bool wrap_ = true;
    int frame_;
    int frameStyle_ = 1;
    int width_, height_, left_, top_;
    int outerX_, outerY_, outerW_, outerH_; // 0-based outer area
    int shadow_;
    std::uint8_t shadowAttr_;
    Color frameColour_;
    std::vector<Cell> buffer_; // outer size
};

// The hardware cursor: hidden while the object lives unless shown; back where it was after.
class Cursor {
  public:
    Cursor(Screen& screen, bool show);
    ~Cursor();
    Cursor& operator+();
    Cursor& operator-();
    bool visible() const { return visible_; }

  private:
    Screen& screen_;
    bool visible_;
};

} // namespace kolok::ui
