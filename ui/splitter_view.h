// The splitter's lamp on the status line: lit while a cycle runs. The status line may also ask
// the splitter at each refresh (Splitter::busy). The default does nothing (headless run, tests).
#pragma once

namespace kolok {

class SplitterView {
  public:
    virtual ~SplitterView() = default;
    // A cycle begins (true) or has ended (false); called on the splitter's thread.
    virtual void splitterLamp(bool /*busy*/) {}
};

// The headless view: shows nothing.
inline SplitterView& headlessSplitterView() {
    static SplitterView view;
    return view;
}

} // namespace kolok
