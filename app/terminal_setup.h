// Terminal mode built from the settings for the wiring place: its options, the remembered
// dialog values, the address look-up for dialling and the shell.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "config/settings.h"
#include "core/log_server.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "mailflow/external_programs.h"
#include "mailflow/mail_flow.h"
#include "terminal/terminal.h"
#include "ui/terminal_view.h"

namespace kolok {

class TerminalSystem {
  public:
    TerminalSystem(const Settings& settings, Modem& modem, LogServer& log, const MTask& task,
                   TerminalView& view, MailFlow& flow, ExternalPrograms& programs,
                   ui::RememberedValues& values, std::function<void(bool)> profileStore = {},
                   std::function<void(std::atomic<bool>*)> breakFlag = {},
                   std::function<bool()> stop = {});
    TerminalSystem(const TerminalSystem&) = delete;
    TerminalSystem& operator=(const TerminalSystem&) = delete;

    Terminal& terminal() { return *terminal_; }

  private:
    ZmodemOptions zmodem_;
    std::unique_ptr<Terminal> terminal_;
};

// The number an address text dials: the per-system table's current phone, dial prefix and
// carrier wait, else an ad hoc configuration's phone (the nodelist's); none when the text is
// no address or there is no phone.
std::optional<DialTarget> addressDialTarget(const std::string& text, const Settings& settings,
                                            MailFlow& flow);

} // namespace kolok
