#include "app/terminal_setup.h"

#include <cstdlib>
#include <random>

#include "app/session_setup.h"
#include "line/pair_lists.h"
#include "mailflow/node_config.h"

namespace kolok {

std::optional<DialTarget> addressDialTarget(const std::string& text, const Settings& settings,
                                            MailFlow& flow) {
    const FIDOAddress address(text, settings.defaultAddress());
    if (!address.valid) return std::nullopt;
    if (const NodeConfig* c = flow.systems().find(address)) {
        std::optional<std::string> phone = c->currentPhone();
        if (!phone || phone->empty()) return std::nullopt;
        return DialTarget{*phone, c->currentDial().value_or(""), c->currentCarrier()};
    }
    const NodeConfig adHoc(address, flow.policy());
    std::optional<std::string> phone = adHoc.currentPhone();
    if (!phone || phone->empty()) return std::nullopt;
    return DialTarget{*phone, "", 0};
}

TerminalSystem::TerminalSystem(const Settings& settings, Modem& modem, LogServer& log,
                               const MTask& task, TerminalView& view, MailFlow& flow,
                               ExternalPrograms& programs, ui::RememberedValues& values,
                               std::function<void(bool)> profileStore,
                               std::function<void(std::atomic<bool>*)> breakFlag,
                               std::function<bool()> stop)
    : zmodem_(zmodemOptions(settings)) {
    TerminalOptions o;
    o.in = settings.xlat.in;
    o.out = settings.xlat.out;
    o.words = xlatPairs(settings.xlat.words, &log);
    o.reDial = settings.misc.ReDial;
    o.sound = settings.misc.Sound;
    o.inbound = settings.misc.InBound;
    o.shell = [] {
        const char* comspec = std::getenv("COMSPEC");
        return std::string(comspec && *comspec ? comspec : "/bin/sh");
    };
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    TerminalParts parts{
        modem,
        log,
        task,
        view,
        zmodem_,
        values,
        std::move(profileStore),
        [&settings, &flow](const std::string& text) {
            return addressDialTarget(text, settings, flow);
        },
        [&programs](const std::vector<std::string>& list) {
            programs.runProgram(std::nullopt, list, RunMode::Wait);
        },
        [&log](bool on) { log.setTerminalMode(on); },
        std::move(breakFlag),
        std::move(stop),
        [rng](unsigned n) { return n ? static_cast<unsigned>((*rng)() % n) : 0u; },
    };
    terminal_ = std::make_unique<Terminal>(std::move(parts), std::move(o));
}

} // namespace kolok
