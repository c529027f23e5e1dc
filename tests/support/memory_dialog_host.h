// Dialogs on a screen in memory with scripted keys: every time a dialog waits for a key the
// screen's text is kept, so that a test can look at what the operator saw before each key.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/dialog.h"
#include "ui/window.h"

namespace kolok::test {

class MemoryDialogHost : public ui::DialogHost {
  public:
    explicit MemoryDialogHost(std::vector<int> keys, int columns = 80, int rows = 25)
        : surface_(columns, rows), screen_(surface_, columns, rows), keys_(std::move(keys)) {}

    ui::Screen& dialogScreen() override { return screen_; }
    int dialogKeyWait() override {
        shots_.push_back(screenText());
        cells_.push_back(surface_);
        if (next_ >= keys_.size()) throw std::runtime_error("the dialog wants more keys");
        return keys_[next_++];
    }
    ui::DialogColours dialogColours() const override { return {}; }
    void dialogModal(bool on) override { depth_ += on ? 1 : -1; }

    // More keys for the next dialog.
    void add(std::vector<int> keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }
    std::size_t keysLeft() const { return keys_.size() - next_; }
    int modalDepth() const { return depth_; }
    // The screen (CP866) before each key was read, and now.
    const std::vector<std::string>& shots() const { return shots_; }
    // The cells before each key.
    const ui::MemorySurface& cellsAt(std::size_t key) const { return cells_.at(key); }
    std::string screenText() const {
        std::string s;
        for (int r = 1; r <= surface_.rows(); ++r)
            s += surface_.row(r) + "\n";
        return s;
    }
    const ui::MemorySurface& surface() const { return surface_; }

  private:
    ui::MemorySurface surface_;
    ui::Screen screen_;
    std::vector<int> keys_;
    std::size_t next_ = 0;
    std::vector<std::string> shots_;
    std::vector<ui::MemorySurface> cells_;
    int depth_ = 0;
};

// PC key codes of the keys the tests press.
namespace pc {
inline constexpr int Enter = 13, Esc = 27, Tab = 9, Backspace = 8, Space = 32;
inline constexpr int ShiftTab = 0x0F00, Home = 0x4700, Up = 0x4800, Left = 0x4B00, Right = 0x4D00,
                     End = 0x4F00, Down = 0x5000, Delete = 0x5300;
inline int alt(char letter) {
    return (ui::dkey::alt(letter) - 0xF00) << 8;
}
// The characters of a text as keys.
inline std::vector<int> text(const std::string& s) {
    std::vector<int> k;
    for (unsigned char c : s)
        k.push_back(c);
    return k;
}
} // namespace pc

// Runs of keys one after the other.
inline std::vector<int> keys(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace kolok::test
