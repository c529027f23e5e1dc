// Progress of the file on the line: the start and totals lines of the log, the CPS arithmetic
// that the minimum-CPS checks use, and the calls that keep the progress window up to date.
#pragma once

#include <cstdint>
#include <string>

#include "core/log.h"
#include "platform/clock.h"
#include "transfer/zmodem_options.h"
#include "ui/transfer_view.h"

namespace kolok {

class TransferProgress {
  public:
    // speed: the connect speed (bit/s) of the call; 0 counts as unknown.
    TransferProgress(Log& log, TransferView& view, TransferStats& stats, bool terminalMode)
        : log_(log), view_(view), stats_(stats), terminalMode_(terminalMode) {}

    void setSpeed(std::uint32_t speed) { speed_ = speed; }
    // The clock of the durations (the system's unless a test gives another).
    void setClock(const Clock& clock) { clock_ = &clock; }
    std::uint32_t speed() const { return speed_; }

    void open(); // logs "infoDisplayStart - окно уже открыто!" when it is open already
    void close();
    void state(const std::string& label, const std::string& text);
    // The start line: label[ Ascii] name[ -> final], variant-crc, size, estimate, noun (a
    // crcWidth of 0: the variant alone).
    void fileStart(int crcWidth, const char* variantName, const std::string& name, long size,
                   bool ascii, const std::string& finalName = {});
    void block(long n);
    void position(long p);
    void errors(int n);
    // The window again as this file left it (another transfer has drawn over it).
    void redraw();
    void progressStart(long p);
    // CPS since the progress start (elapsed at least one second); updates the window.
    long currentCps(long p);
    // Seconds since the progress start.
    long elapsed() const;
    // The minimum-CPS check: cps (as currentCps gave it; 0 is not measured yet) is below a
    // minimum that is set, once more than checkAfter seconds have passed.
    bool belowMinimum(long cps, long minimum, long checkAfter) const {
        return minimum && cps && cps < minimum && elapsed() > checkAfter;
    }
    // The totals line ("Итого ...") and the session area.
    void totals(long bytes, long startOffset);
    void batchStart(bool receiving);

    // The text of the start line and the totals line (also what is logged).
    static std::string startLine(const std::string& label, bool ascii, const std::string& name,
                                 const std::string& finalName, const char* variantName,
                                 int crcWidth, long size, std::uint32_t speed);
    static std::string totalsLine(long seconds, long bytes, long startOffset, long cps,
                                  long efficiency);
    static std::string minutesSeconds(long seconds); // MAKETIME form

    const std::string& label() const { return label_; }

  private:
    long efficiency(long cps) const { return speed_ ? cps * 1000 / static_cast<long>(speed_) : 0; }

    Log& log_;
    TransferView& view_;
    TransferStats& stats_;
    bool terminalMode_;
    std::uint32_t speed_ = 0;
    std::string label_, stateText_, name_;
    long size_ = 0, block_ = 0, position_ = 0;
    std::uint64_t startMs_ = 0;
    long startPos_ = 0;
    std::uint64_t recvStartMs_ = 0, sendStartMs_ = 0;
    const Clock* clock_ = &systemClock();
};

} // namespace kolok
