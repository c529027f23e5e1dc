// The outside programs' runner and the process items built from the settings for the wiring
// place, with what gives way while a program runs on the terminal.
#pragma once

#include <functional>

#include "config/settings.h"
#include "core/log.h"
#include "line/modem.h"
#include "mailflow/external_programs.h"
#include "mailflow/housekeeping.h"
#include "mailflow/mail_flow.h"
#include "mailflow/process_items.h"
#include "mailflow/splitter.h"

namespace kolok {

// While a program runs on the terminal the busy-flag processor and the splitter hold and the
// screen gives the terminal to it (screen(true) before, screen(false) after).
class BackgroundHold : public ProgramHost {
  public:
    BackgroundHold(Housekeeping& housekeeping, Splitter& splitter,
                   std::function<void(bool)> screen = {})
        : housekeeping_(housekeeping), splitter_(splitter), screen_(std::move(screen)) {}
    void programBegins() override {
        housekeeping_.setPaused(true);
        splitter_.setPaused(true);
        if (screen_) screen_(true);
    }
    void programEnds() override {
        if (screen_) screen_(false);
        splitter_.setPaused(false);
        housekeeping_.setPaused(false);
    }

  private:
    Housekeeping& housekeeping_;
    Splitter& splitter_;
    std::function<void(bool)> screen_;
};

// Detached programs write their output beside the log.
std::string programOutputPath(const Settings& settings);

class ProgramSystem {
  public:
    ProgramSystem(const Settings& settings, Log& log, Modem& modem, MailFlow& flow,
                  std::function<void(bool)> screen = {});
    ProgramSystem(const ProgramSystem&) = delete;
    ProgramSystem& operator=(const ProgramSystem&) = delete;

    ExternalPrograms& programs() { return programs_; }
    ProcessItems& items() { return items_; }

  private:
    BackgroundHold hold_;
    ExternalPrograms programs_;
    ProcessItems items_;
};

} // namespace kolok
