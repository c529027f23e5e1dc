// The terminal's receive path: any bytes from the remote through the text pairs (the control
// sequence starters and two word pairs) into the ANSI interpreter on an 80 x 24 window. The
// cursor always stays inside the window, held bytes never exceed the longest pattern and the
// answers stay in proportion to the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/ansi.h"
#include "ui/pair.h"
#include "ui/terminal_stream.h"
#include "ui/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kolok::ui;
    constexpr int kW = 80, kH = 24;
    MemorySurface surface(kW, kH + 1);
    Screen screen(surface, kW, kH + 1);
    Window window(screen, 1, 1, kW, kH, Color::ofAttr(7));
    +window;
    WindowAnsiScreen effects(window);
    AnsiInterpreter ansi(effects, 7);
    std::vector<kolok::Pair> pairs;
    std::string typed;
    int receives = 0;
    pairs.emplace_back("\x1b[", [&] { ansi.start(); });
    pairs.emplace_back("\x0c", [&] { ansi.formFeed(); });
    pairs.emplace_back("\x09", [&] { ansi.tab(); });
    pairs.emplace_back("\x18"
                       "B00",
                       [&] { ++receives; });
    pairs.emplace_back("LOGIN", "LOGON", kolok::Pair::doOut);
    pairs.emplace_back("Name?", "GUEST", kolok::Pair::doModem);
    TerminalStream stream(pairs, ansi, [&](std::string_view t) { typed.append(t); });
    ansi.reset();
    for (std::size_t i = 0; i < size; ++i) {
        stream.receive(data[i]);
        typed.append(effects.takeAnswer());
        if (window.cursorX() < 0 || window.cursorX() >= kW || window.cursorY() < 0 ||
            window.cursorY() >= kH)
            __builtin_trap();
        if (stream.held().size() > 5) __builtin_trap();
        if (ansi.sequence().size() > AnsiInterpreter::kMaxSequence + 1) __builtin_trap();
    }
    // A cursor report is at most 12 bytes and needs 4 input bytes; GUEST needs 5.
    if (typed.size() > 3 * size + 16) __builtin_trap();
    return 0;
}
