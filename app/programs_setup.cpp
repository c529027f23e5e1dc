#include "app/programs_setup.h"

namespace kolok {

std::string programOutputPath(const Settings& settings) {
    const std::string& log = settings.misc.LogName;
    const std::size_t slash = log.rfind('/');
    return (slash == std::string::npos ? std::string() : log.substr(0, slash + 1)) + "Kolok!.Out";
}

ProgramSystem::ProgramSystem(const Settings& settings, Log& log, Modem& modem, MailFlow& flow,
                             std::function<void(bool)> screen)
    : hold_(flow.housekeeping(), flow.splitter(), std::move(screen)),
      programs_(log, &modem, &flow.outbound(), hold_,
                ExternalOptions{programOutputPath(settings), {}}),
      items_(log, programs_, settings) {}

} // namespace kolok
