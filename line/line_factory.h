// Start-up's side of the line: the line object made from the Modem section while the
// configuration is read, its hand-over to the task control object, the log and the screen, and
// the modem initialisation before and after the main loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "platform/cp866.h"
#include "ui/modem_view.h"

namespace kolok {

class Settings;

// The Modem settings from the configuration.
ModemSettings modemSettingsFrom(const Settings& settings);

// The device a path names: the virtual modem for "tcp:...", else a serial tty.
std::unique_ptr<LineDevice> makeLineDevice(const std::string& path);

// Messages of the line before the screen is up: each posted line printed on standard output.
class ConsoleLog : public Log {
  public:
    int post(std::string line) override;
};

// Holds the process's line object.
class LineHolder {
  public:
    // At the end of every Modem section: makes the line (replacing an earlier one) and opens its
    // port. When the port does not open or does not take the speed the messages are printed on
    // standard output and failed() is true; start-up stops at its port check.
    void create(const Settings& settings);
    bool failed() const { return failed_; }
    // A line whose port is open and set up.
    bool ready() const { return modem_ && !failed_ && modem_->portOpen(); }
    Modem* line() { return modem_.get(); }
    // Once the task control object, the log and the screen exist.
    void attach(const MTask& task, Log& log, ModemView& view);

    // Breaks the line off as a carrier loss would, from any thread (a termination signal): the
    // next use of the line by the main thread drops DTR (the modem hangs up) and the carrier
    // reads as lost until restore(), so a session in progress ends the way it ends on a cut.
    void cut() { cut_ = true; }
    // The line as it is again, DTR raised, for the modem reset at exit (main thread).
    void restore();

  private:
    class CutDevice;
    MTask early_{true};
    ConsoleLog console_;
    std::atomic<bool> cut_{false};
    CutDevice* device_ = nullptr; // owned by the line object
    std::unique_ptr<Modem> modem_;
    bool failed_ = false;
};

// Before the main loop: "Проверка модема", hang up when the carrier is present, up to three
// initialisations. 0 when the line is ready; 1 when the modem could not be initialised or the
// carrier stays (logged).
int prepareModem(Modem& modem, Log& log, ModemView& view);

// After the main loop (unless it ended with 1) with "Сброс модема", after terminal mode with
// "Проверка модема" on the action line: hang up when the carrier is present, one
// initialisation.
void resetModemAtExit(Modem& modem, ModemView& view, const std::string& action = "Сброс модема"_cp);

} // namespace kolok
