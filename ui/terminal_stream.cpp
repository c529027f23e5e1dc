#include "ui/terminal_stream.h"

#include <algorithm>

namespace kolok::ui {

unsigned char translated(const XlatTable& table, unsigned char c) {
    const std::uint16_t t = table[c];
    return t == 0xFFFF ? c : static_cast<unsigned char>(t);
}

TerminalStream::TerminalStream(std::vector<Pair>& pairs, AnsiInterpreter& ansi,
                               std::function<void(std::string_view)> typed)
    : pairs_(pairs), ansi_(ansi), typed_(std::move(typed)) {}

void TerminalStream::reset() {
    hold_.clear();
    for (Pair& p : pairs_)
        p.reset();
}

void TerminalStream::showHeld(std::size_t count) {
    count = std::min(count, hold_.size());
    const std::string older = hold_.substr(0, count);
    hold_.erase(0, count);
    for (char b : older)
        show(static_cast<unsigned char>(b));
}

void TerminalStream::receive(unsigned char c) {
    if (translate_ && incoming_) c = translated(*incoming_, c);
    Pair* matched = nullptr;
    bool heldNow = false;
    for (Pair& p : pairs_) {
        const Pair::PairRez r = p.compare(c);
        if (r == Pair::PairRez::Complete) {
            matched = &p;
            break;
        }
        if (r == Pair::PairRez::Partial && !heldNow) {
            hold_ += static_cast<char>(c);
            heldNow = true;
        }
    }
    if (matched) {
        // The held bytes before the match's own are shown; the match itself is not.
        const std::size_t own = matched->pattern().size() - 1;
        if (heldNow) hold_.pop_back();
        showHeld(hold_.size() > own ? hold_.size() - own : 0);
        reset();
        const Pair::Result r = matched->process([this](std::string_view text) {
            for (char b : text)
                show(static_cast<unsigned char>(b));
        });
        if (!r.text.empty() && typed_) typed_(r.text);
        return;
    }
    std::size_t deepest = 0;
    for (const Pair& p : pairs_)
        deepest = std::max(deepest, p.current());
    if (deepest == 0) {
        showHeld(hold_.size());
        if (!heldNow) show(c);
        reset();
        return;
    }
    // Keep what the deepest partial match still needs.
    if (hold_.size() > deepest) showHeld(hold_.size() - deepest);
}

} // namespace kolok::ui
