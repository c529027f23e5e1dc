#include "line/line_factory.h"

#include <cstdio>

#include "config/settings.h"
#include "core/helpers.h"
#include "platform/cp866.h"
#include "platform/serial_device.h"
#include "line/vmodem.h"

namespace kolok {

ModemSettings modemSettingsFrom(const Settings& settings) {
    const ModemSection& m = settings.modem;
    ModemSettings s;
    s.Port = static_cast<int>(m.Port.value_or(1));
    s.Speed = m.Baud;
    s.Init = m.Init.value_or("");
    s.OffHook = m.HangUp.value_or("");
    s.Answer = m.Answer.value_or("");
    s.DialPref = m.DialPrefix.value_or("");
    s.DialSuf = m.DialSuffix.value_or("");
    s.DialAft = m.AfterDial.value_or("");
    s.Carrier = static_cast<std::int16_t>(m.Carrier);
    s.Pause = static_cast<std::int16_t>(m.Delay);
    s.Fail = m.FailSafe;
    s.Block = m.FOSSILBlock;
    s.Monitor = m.Monitor;
    s.HardFlow = m.HardwareFlow;
    s.Break = m.BreakMode;
    s.MinInBound = m.MinInBound;
    s.MinOutBound = m.MinOutBound;
    s.ARQ = m.ARQ;
    s.Collision = settings.Collision();
    s.Window = settings.Window();
    for (const ActionPair& p : settings.external.Connect)
        s.Connect.push_back(p.text);
    return s;
}

std::unique_ptr<LineDevice> makeLineDevice(const std::string& path) {
    if (VirtualModem::isAddress(path)) return std::make_unique<VirtualModem>(path);
    return std::make_unique<SerialDevice>(path);
}

int ConsoleLog::post(std::string line) {
    if (!line.empty() && line[0] == '!') line.erase(0, 1);
    printCp866(stdout, line + "\n");
    return 0;
}

void LineHolder::create(const Settings& settings) {
    modem_.reset(); // the earlier line closes its port first
    failed_ = true;
    const std::string path = settings.modem.devicePath();
    modem_ = std::make_unique<Modem>(makeLineDevice(path), modemSettingsFrom(settings), early_,
                                     console_);
    if (int rc = modem_->openResult()) {
        char text[512];
        std::snprintf(text, sizeof text, CP_FMT("Hевозможно откpыть поpт %s - %d\n", path.c_str(), rc));
        printCp866(stdout, text);
        reportSystemError(nullptr, rc);
        printCp866(stdout, "Hет доступа к поpту\n"_cp);
        return;
    }
    if (modem_->setupResult() != 0) {
        char text[256];
        std::snprintf(text, sizeof text, CP_FMT("Ваше обоpудование не поддеpживает скоpость %lu\n",
                      static_cast<unsigned long>(modem_->actSpeed())));
        printCp866(stdout, text);
        return;
    }
    failed_ = false;
}

void LineHolder::attach(const MTask& task, Log& log, ModemView& view) {
    if (modem_) modem_->attach(task, log, view);
}

int prepareModem(Modem& modem, Log& log, ModemView& view) {
    view.action("Проверка модема"_cp);
    modem.resetModem();
    if (modem.checkModem() != ModemReply::Ok) {
        logText(log, "Hевозможно проинициализировать модем, стоп."_cp);
        return 1;
    }
    if (modem.carrier()) {
        logMessage(log, CP_FMT("COM%d на линии - стоп.", modem.portNumber()));
        return 1;
    }
    view.action("");
    return 0;
}

void resetModemAtExit(Modem& modem, ModemView& view, const std::string& action) {
    view.action(action);
    modem.resetModem();
    static_cast<void>(modem.initModem()); // the program ends either way
}

} // namespace kolok
