// The terminal's receive path: each byte from the line, translated through the incoming table,
// goes past the text pairs (the control sequence starters and the word pairs); bytes a pair
// may still complete are held back, the others are shown through the ANSI interpreter.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ansi.h"
#include "ui/pair.h"

namespace kolok::ui {

// The XLAT character tables: 0xFFFF leaves a character as it is.
using XlatTable = std::array<std::uint16_t, 256>;

unsigned char translated(const XlatTable& table, unsigned char c);

class TerminalStream {
  public:
    // pairs: the pair table the stream feeds (kept by the caller); typed: where the text an
    // answering pair gives goes, to be sent as if typed.
    TerminalStream(std::vector<Pair>& pairs, AnsiInterpreter& ansi,
                   std::function<void(std::string_view)> typed);

    // Empties the hold buffer and restarts every pair.
    void reset();
    void receive(unsigned char c);
    // A byte shown as the window shows received bytes (also the doOut texts).
    void show(unsigned char c) { ansi_.feed(c); }

    void setTranslation(bool on) { translate_ = on; }
    void setIncoming(const XlatTable* table) { incoming_ = table; }
    const std::string& held() const { return hold_; }

  private:
    void showHeld(std::size_t count); // the oldest count held bytes, then they go

    std::vector<Pair>& pairs_;
    AnsiInterpreter& ansi_;
    std::function<void(std::string_view)> typed_;
    const XlatTable* incoming_ = nullptr;
    bool translate_ = true;
    std::string hold_;
};

} // namespace kolok::ui
