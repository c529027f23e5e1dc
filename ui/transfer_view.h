// The transfer progress window and the operator's keys during a transfer. The headless default
// draws nothing and reports no key; the screen subsystem supplies the real window.
#pragma once

#include <string>

namespace kolok {

class TransferView {
  public:
    virtual ~TransferView() = default;

    // The window: opened for a transfer, closed at its end.
    virtual void open() {}
    virtual void close() {}
    virtual bool isOpen() const { return false; }
    // Line 2: label " : " text ("Прием : Ожидаем").
    virtual void state(const std::string& /*label*/, const std::string& /*text*/) {}
    // Lines 3 and 4: file name and size.
    virtual void file(const std::string& /*name*/, long /*size*/) {}
    virtual void block(long /*length*/) {}                   // line 6
    virtual void position(long /*pos*/, long /*percent*/) {} // line 5
    virtual void errors(int /*count*/) {}                    // "[%2d]" on line 5
    virtual void cps(long /*cps*/, long /*efficiency*/) {}   // line 7
    // Line 8: elapsed " / " remaining, both already in minutes:seconds form.
    virtual void times(const std::string& /*elapsed*/, const std::string& /*remaining*/) {}
    // The session statistics area (rows 9 and 10 of the session screen).
    virtual void sessionTotals(bool /*receiving*/, int /*files*/, unsigned long /*bytes*/,
                               long /*cps*/, long /*efficiency*/) {}

    // Operator keys, asked once per data block. mode 1 = sending, 2 = receiving (Alt-S is
    // reported only then). Returns 0, 27 for a confirmed Esc, or 's' (115) for a confirmed
    // Alt-S skip. The confirmation pop-ups belong to the implementation.
    virtual int keyCheck(int /*mode*/) { return 0; }
};

// The headless view: everything does nothing.
inline TransferView& headlessTransferView() {
    static TransferView view;
    return view;
}

} // namespace kolok
