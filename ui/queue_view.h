// What the outbound queue shows on the screen: the scan pop-up, the action line, and the
// queue window's rows. The default does nothing (headless); the main screen overrides it.
#pragma once

#include <string>

namespace kolok {

class QueueView {
  public:
    enum Colour { Plain = 0, ColourHold = 1, ColourNormal = 2, ColourCrash = 3 };

    virtual ~QueueView() = default;
    // The small " Сканирование " window with the address in its centre, while one entry is scanned.
    virtual void scanPopupOpen(const std::string& /*address*/) {}
    virtual void scanPopupClose() {}
    // The current action of the status line ("Сканирование" during a rescan); null clears it.
    virtual void setAction(const char* /*text*/) {}
    // The two action lines of the main screen (CP866 texts).
    virtual void actionLine(const std::string& /*text*/) {}
    virtual void actionLine2(const std::string& /*text*/) {}
    // Rows of the queue window available for entries (0 when there is no window).
    virtual int queueHeight() const { return 0; }
    // Redraw of the window: header text, then either the empty text or the entry rows
    // (row 2 is the first entry row), then the scroll marks of the top border.
    virtual void queueClear() {}
    virtual void queueHeader(const std::string& /*text*/) {}
    virtual void queueEmpty(const std::string& /*text*/) {}
    virtual void queueRow(int /*row*/, const std::string& /*text78*/, Colour /*colour*/) {}
    virtual void queueMarks(bool /*moreAbove*/, bool /*moreBelow*/) {}
};

} // namespace kolok
