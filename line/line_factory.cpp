#include "line/line_factory.h"

#include <cerrno>
#include <cstdio>

#include "config/settings.h"
#include "core/helpers.h"
#include "line/vmodem.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/serial_device.h"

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

// The device under the line object, with the cut of LineHolder::cut on top.
class LineHolder::CutDevice : public LineDevice {
  public:
    CutDevice(std::unique_ptr<LineDevice> inner, const std::atomic<bool>& cut)
        : inner_(std::move(inner)), cut_(cut) {}
    LineDevice& inner() { return *inner_; }
    void restore() {
        if (dropped_) inner_->setDtr(true);
        dropped_ = false;
    }

    int open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    long read(std::uint8_t* buffer, std::size_t size) override {
        takeCut();
        return inner_->read(buffer, size);
    }
    long write(const std::uint8_t* data, std::size_t size) override {
        if (takeCut()) return static_cast<long>(size); // into the hung-up line
        return inner_->write(data, size);
    }
    LineSignals signals() override {
        LineSignals s = inner_->signals();
        if (takeCut()) {
            s.dcd = false;
            s.dtr = false;
        }
        return s;
    }
    void setDtr(bool on) override {
        if (!takeCut()) inner_->setDtr(on);
    }
    void setRts(bool on) override { inner_->setRts(on); }
    void setBreak(bool on) override { inner_->setBreak(on); }
    void setFlow(bool hardware, bool on) override { inner_->setFlow(hardware, on); }
    long inputCount() override { return inner_->inputCount(); }
    long outputCount() override { return takeCut() ? 0 : inner_->outputCount(); }
    void purgeInput() override { inner_->purgeInput(); }
    void purgeOutput() override { inner_->purgeOutput(); }
    int setBitRate(std::uint32_t bitsPerSecond) override {
        return inner_->setBitRate(bitsPerSecond);
    }
    bool takeReceiveError() override { return inner_->takeReceiveError(); }
    int descriptor() const override { return inner_->descriptor(); }
    std::string name() const override { return inner_->name(); }

  private:
    // True while the line is cut; the first call after the cut drops DTR.
    bool takeCut() {
        if (!cut_) return false;
        if (!dropped_) {
            dropped_ = true;
            inner_->setDtr(false);
        }
        return true;
    }
    std::unique_ptr<LineDevice> inner_;
    const std::atomic<bool>& cut_;
    bool dropped_ = false;
};

int ConsoleLog::post(std::string line) {
    if (!line.empty() && line[0] == '!') line.erase(0, 1);
    printCp866(stdout, line + "\n");
    return 0;
}

void LineHolder::create(const Settings& settings) {
    modem_.reset(); // the earlier line closes its port first
    device_ = nullptr;
    failed_ = true;
    const std::string path = settings.modem.devicePath();
    auto device = std::make_unique<CutDevice>(makeLineDevice(path), cut_);
    device_ = device.get();
    modem_ =
        std::make_unique<Modem>(std::move(device), modemSettingsFrom(settings), early_, console_);
    auto* serial = dynamic_cast<SerialDevice*>(&device_->inner());
    if (serial && serial->lock().error() && !serial->lock().held()) {
        char text[512];
        std::snprintf(text, sizeof text,
                      CP_FMT("Не могу создать блокировку `%s' - %s\n",
                             serial->lock().lockPath().c_str(),
                             errorText(serial->lock().error()).c_str()));
        printCp866(stdout, text);
    }
    if (serial && modem_->openResult() == EBUSY && !serial->lock().held()) {
        char text[512];
        if (serial->lock().owner() > 0)
            std::snprintf(text, sizeof text,
                          CP_FMT("Порт %s занят другой программой: `%s', процесс %d\n",
                                 path.c_str(), serial->lock().lockPath().c_str(),
                                 serial->lock().owner()));
        else
            std::snprintf(text, sizeof text,
                          CP_FMT("Порт %s занят другой программой: `%s'\n", path.c_str(),
                                 serial->lock().lockPath().c_str()));
        printCp866(stdout, text);
    }
    if (int rc = modem_->openResult()) {
        char text[512];
        std::snprintf(text, sizeof text,
                      CP_FMT("Hевозможно откpыть поpт %s - %d\n", path.c_str(), rc));
        printCp866(stdout, text);
        reportSystemError(nullptr, rc);
        printCp866(stdout, "Hет доступа к поpту\n"_cp);
        return;
    }
    if (modem_->setupResult() != 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      CP_FMT("Ваше обоpудование не поддеpживает скоpость %lu\n",
                             static_cast<unsigned long>(modem_->actSpeed())));
        printCp866(stdout, text);
        return;
    }
    failed_ = false;
}

void LineHolder::attach(const MTask& task, Log& log, ModemView& view) {
    if (modem_) modem_->attach(task, log, view);
}

void LineHolder::restore() {
    cut_ = false;
    if (device_) device_->restore();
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
