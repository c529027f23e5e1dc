// The serial-port half of the line: buffers, writes with their time-outs, line signals,
// traffic monitor, lamps and the dump text.
#include "line/modem.h"

#include <algorithm>
#include <cstdio>

#include "core/helpers.h"
#include "core/timer.h"

namespace kolok {

namespace {

constexpr std::uint32_t kBitRates[] = {300,   600,   1200,  2400,   4800,   9600,  19200,
                                       38400, 57600, 76800, 115200, 230400, 345600};

const std::string& orDefault(const std::string& value, const char* fallback, std::string& out) {
    out = value.empty() ? std::string(fallback) : value;
    return out;
}

} // namespace

std::uint32_t Modem::bitRateOf(std::int32_t code) {
    return knownSpeedCode(code) ? kBitRates[code - 1] : 2400;
}

bool Modem::knownSpeedCode(std::int32_t code) {
    return code >= 1 && code <= 13;
}

std::int32_t Modem::speedCodeOf(std::uint32_t bitRate) {
    for (std::int32_t c = 1; c <= 13; ++c)
        if (kBitRates[c - 1] == bitRate) return c;
    return 0;
}

Modem::Modem(LineDevice& device, const ModemSettings& settings, const MTask& task, Log& log,
             ModemView& view)
    : device_(device), settings_(settings), task_(&task), log_(&log), view_(&view) {
    if (settings_.Speed == 0) settings_.Speed = 4;
    setConnectTexts(settings_.Connect);
    std::string tmp;
    settings_.Init = orDefault(settings_.Init, kDefaultInit, tmp);
    settings_.OffHook = orDefault(settings_.OffHook, kDefaultOffHook, tmp);
    settings_.Answer = orDefault(settings_.Answer, kDefaultAnswer, tmp);
    settings_.DialPref = orDefault(settings_.DialPref, kDefaultDialPref, tmp);
    settings_.DialSuf = orDefault(settings_.DialSuf, kDefaultDialSuf, tmp);
    settings_.DialAft = orDefault(settings_.DialAft, kDefaultDialAft, tmp);
    if (settings_.Carrier <= 0) settings_.Carrier = kDefaultCarrier;
    if (settings_.Pause < 0) settings_.Pause = 0;
    if (settings_.Fail == 0) settings_.Fail = kDefaultFail;
    corrections_ = {"/MNP", "/REL", "/COMP", "/V42", "/LAPM", "/LAP-M", "FAST"};
    for (const std::string& s : settings_.ARQ)
        corrections_.push_back(s);
    resetSpeed();
    openResult_ = openPort();
    setupResult_ = open_ ? lastSetup_ : 0;
}

Modem::Modem(std::unique_ptr<LineDevice> device, const ModemSettings& settings, const MTask& task,
             Log& log, ModemView& view)
    : Modem(*device, settings, task, log, view) {
    owned_ = std::move(device);
}

void Modem::setConnectTexts(std::vector<std::string> texts) {
    connect_.clear();
    for (const std::string& t : texts)
        connect_.emplace_back(t, ScheduleCall{});
    settings_.Connect = std::move(texts);
}

void Modem::setConnectPairs(std::vector<Pair> pairs) {
    settings_.Connect.clear();
    for (const Pair& p : pairs)
        settings_.Connect.push_back(p.pattern());
    connect_ = std::move(pairs);
}

const Pair* Modem::specialConnectPair() const {
    return special_ >= 0 && static_cast<std::size_t>(special_) < connect_.size()
               ? &connect_[static_cast<std::size_t>(special_)]
               : nullptr;
}

void Modem::attach(const MTask& task, Log& log, ModemView& view) {
    task_ = &task;
    log_ = &log;
    view_ = &view;
}

Modem::~Modem() {
    closePort();
}

int Modem::openPort() {
    int rc = device_.isOpen() ? 0 : device_.open();
    open_ = rc == 0;
    lastSetup_ = setupPort();
    return rc;
}

void Modem::closePort() {
    if (open_) device_.close();
    open_ = false;
}

// ---- receiving ----

void Modem::refill() {
    readIndex_.store(0, std::memory_order_relaxed);
    fill_.store(0, std::memory_order_relaxed);
    long n = open_ ? device_.read(receive_.data(), receive_.size()) : 0;
    if (n <= 0) {
        stats_.empty.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto un = static_cast<std::uint64_t>(n);
    if (un < stats_.min.load(std::memory_order_relaxed))
        stats_.min.store(un, std::memory_order_relaxed);
    if (un > stats_.max.load(std::memory_order_relaxed))
        stats_.max.store(un, std::memory_order_relaxed);
    stats_.reads.fetch_add(1, std::memory_order_relaxed);
    stats_.total.fetch_add(un, std::memory_order_relaxed);
    fill_.store(static_cast<std::size_t>(n), std::memory_order_relaxed);
}

int Modem::getByte() {
    std::size_t i = readIndex_.load(std::memory_order_relaxed);
    if (i >= fill_.load(std::memory_order_relaxed)) {
        refill();
        i = 0;
        if (fill_.load(std::memory_order_relaxed) == 0) {
            idle();
            return kNoByte;
        }
    }
    std::uint8_t b = receive_[i];
    readIndex_.store(i + 1, std::memory_order_relaxed);
    monitorIfShown(false, b);
    return b;
}

bool Modem::hasByte() {
    if (readIndex_.load(std::memory_order_relaxed) < fill_.load(std::memory_order_relaxed))
        return true;
    refill();
    if (fill_.load(std::memory_order_relaxed) > 0) return true;
    idle();
    return false;
}

std::size_t Modem::peekBuffered(const std::uint8_t*& data) {
    const std::size_t i = readIndex_.load(std::memory_order_relaxed);
    const std::size_t f = fill_.load(std::memory_order_relaxed);
    data = receive_.data() + i;
    return f > i ? f - i : 0;
}

void Modem::skipBuffered(std::size_t n) {
    const std::size_t i = readIndex_.load(std::memory_order_relaxed);
    const std::size_t f = fill_.load(std::memory_order_relaxed);
    if (f <= i) return;
    if (n > f - i) n = f - i;
    if (monitorOn())
        for (std::size_t k = 0; k < n; ++k)
            monitorChar(false, receive_[i + k]);
    readIndex_.store(i + n, std::memory_order_relaxed);
}

long Modem::inputCount() {
    return open_ ? device_.inputCount() : 0;
}

void Modem::purgeInput() {
    // What the buffer holds was received before the purge too.
    readIndex_.store(0, std::memory_order_relaxed);
    fill_.store(0, std::memory_order_relaxed);
    if (open_) device_.purgeInput();
}

Modem::ReadStats Modem::readStats() const {
    ReadStats s;
    s.min = stats_.min.load(std::memory_order_relaxed);
    s.max = stats_.max.load(std::memory_order_relaxed);
    s.reads = stats_.reads.load(std::memory_order_relaxed);
    s.total = stats_.total.load(std::memory_order_relaxed);
    s.empty = stats_.empty.load(std::memory_order_relaxed);
    return s;
}

std::string Modem::queueStatsText(const ReadStats& s) {
    char text[160];
    std::snprintf(text, sizeof text, "min=%llu ave=%llu [%llu/%llu:%llu] max=%llu",
                  static_cast<unsigned long long>(s.min),
                  static_cast<unsigned long long>(s.reads ? s.total / s.reads : 0),
                  static_cast<unsigned long long>(s.total),
                  static_cast<unsigned long long>(s.reads),
                  static_cast<unsigned long long>(s.empty), static_cast<unsigned long long>(s.max));
    return text;
}

// ---- sending ----

long Modem::writeBlock(const std::uint8_t* data, std::size_t length) {
    long n = open_ ? device_.write(data, length) : 0;
    if (n < 0) n = 0;
    if (static_cast<std::size_t>(n) < length) idle();
    return n;
}

PutResult Modem::putByte(bool checkCarrier, std::uint8_t ch) {
    Timer t(task_->clock());
    t.startTimer(settings_.Fail);
    for (;;) {
        if (open_ && device_.write(&ch, 1) == 1) {
            monitorIfShown(true, ch);
            return PutResult::Sent;
        }
        if (t.isTimeOut()) return PutResult::Failed;
        if (checkCarrier && !waitCarrier()) return PutResult::Failed;
        idle();
    }
}

StageResult Modem::putBuffered(std::uint8_t ch) {
    if (staged_ >= kStagingSize && flushBuffered() != PutResult::Sent)
        return StageResult::FlushFailed;
    staging_[staged_++] = ch;
    return StageResult::Stored;
}

PutResult Modem::flushBuffered() {
    Timer t(task_->clock());
    t.startTimer(settings_.Fail);
    std::size_t sent = 0;
    while (sent < staged_ && !t.isTimeOut() && waitCarrier()) {
        if (settings_.Block) {
            long n = open_ ? device_.write(staging_.data() + sent, staged_ - sent) : 0;
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (sent < staged_) idle();
        } else {
            std::uint8_t b = staging_[sent];
            if (open_ && device_.write(&b, 1) == 1) {
                monitorIfShown(true, b);
                ++sent;
            } else {
                idle();
            }
        }
    }
    if (sent >= staged_) {
        staged_ = 0;
        return PutResult::Sent;
    }
    if (sent == 0 && carrier()) resetModem();
    staged_ = 0;
    resetLine();
    return PutResult::Failed;
}

SendResult Modem::sendBlock(std::uint32_t timeoutMs, std::size_t length, const std::uint8_t* data) {
    Timer t(task_->clock());
    t.startTimer(timeoutMs);
    std::size_t sent = 0;
    while (sent < length && !t.isTimeOut() && waitCarrier()) {
        // The rest in one write; each byte taken is shown as if sent alone.
        long n = open_ ? device_.write(data + sent, length - sent) : 0;
        if (n > 0) {
            if (monitorOn())
                for (long i = 0; i < n; ++i)
                    monitorChar(true, data[sent + i]);
            sent += static_cast<std::size_t>(n);
        }
        if (sent < length) idle();
    }
    if (sent >= length) return SendResult::Sent;
    return t.isTimeOut() ? SendResult::TimedOut : SendResult::CarrierLost;
}

bool Modem::outputEmpty() {
    return !open_ || device_.outputCount() == 0;
}

void Modem::purgeOutput() {
    if (!open_) return;
    device_.purgeOutput();
    staged_ = 0;
}

// ---- signals ----

bool Modem::carrier() {
    return open_ && device_.signals().dcd;
}

bool Modem::waitCarrier() {
    if (carrier()) return true;
    Timer t(task_->clock());
    t.startTimer(settings_.Monitor);
    while (!t.isTimeOut()) {
        idle();
        if (carrier()) return true;
    }
    return false;
}

void Modem::setDtr(bool on) {
    if (open_) device_.setDtr(on);
}

void Modem::setRts(bool on) {
    if (!open_) return;
    if (on) {
        device_.setRts(true);
        setFlow(true);
    } else {
        setFlow(false);
        device_.setRts(false);
    }
}

void Modem::setBreak(bool on) {
    if (open_) device_.setBreak(on);
}

void Modem::setFlow(bool on) {
    if (open_) device_.setFlow(settings_.HardFlow, on);
}

void Modem::resetLine() {
    purgeOutput();
    if (settings_.Break && carrier()) {
        setBreak(true);
        task_->delay(1000);
        setBreak(false);
    }
}

int Modem::setBitRate() {
    resetSpeed();
    return open_ ? device_.setBitRate(ActSpeed) : 0;
}

int Modem::setupPort() {
    resetSpeed();
    State = 0;
    purgeInput();
    resetLine();
    setDtr(true);
    setFlow(true);
    setRts(true);
    return setBitRate();
}

// ---- display ----

std::string Modem::monitorTextOf(std::uint8_t ch, bool& named) {
    named = ch < 0x20 || ch > 0x7E;
    switch (ch) {
    case 0:
        return "\\0";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case 0x11:
        return "^Q";
    case 0x13:
        return "^S";
    default:
        break;
    }
    if (!named) return std::string(1, static_cast<char>(ch));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\%02X", ch);
    return hex;
}

void Modem::monitorChar(bool outgoing, std::uint8_t ch) {
    if (!monitorOn()) return;
    bool named = false;
    std::string text = monitorTextOf(ch, named);
    view_->monitorText(text,
                       named      ? ModemView::MonitorColour::Control
                       : outgoing ? ModemView::MonitorColour::Sent
                                  : ModemView::MonitorColour::Received,
                       named);
}

void Modem::monitorAction(char pseudo) {
    // "~" pause 500 ms, "`" pause 100 ms, "v" DTR low, "^" DTR high: named characters.
    if (monitorOn())
        view_->monitorText(std::string(1, pseudo), ModemView::MonitorColour::Control, true);
}

void Modem::lineStatus() {
    if (!open_ || !view_->screenUp()) return;
    static constexpr int kColumns[7] = {44, 48, 52, 56, 59, 62, 65};
    static constexpr const char* kNames[7] = {"DTR", "CTS", "RTS", "RI", "CD", "RQ", "SQ"};
    LineSignals s = device_.signals();
    bool rq = readIndex_.load(std::memory_order_relaxed) < fill_.load(std::memory_order_relaxed) ||
              device_.inputCount() > 0;
    bool sq = device_.outputCount() > 0;
    const bool lit[7] = {s.dtr, s.cts, s.rts, s.ri, s.dcd, rq, sq};
    for (int i = 0; i < 7; ++i) {
        int state = lit[i] ? 1 : 0;
        if (lamps_[i] == state) continue;
        lamps_[i] = state;
        view_->lamp(kColumns[i], kNames[i],
                    lit[i] ? ModemView::LampColour::On : ModemView::LampColour::Off);
    }
    int err = device_.takeReceiveError() ? 0x80 : 0;
    if (err != errorMark_) {
        view_->errorMark(74, err ? "*" : "");
        errorMark_ = err;
    }
}

void Modem::printOn(std::ostream& out) const {
    out << "  Speed    " << settings_.Speed << " [";
    if (knownSpeedCode(settings_.Speed))
        out << bitRateOf(settings_.Speed);
    else
        out << "*who known*";
    out << "]\n";
    out << "  Port     " << device_.name() << "\n";
    out << "  State    " << State << "\n";
    out << "  HardFlow " << (settings_.HardFlow ? "On" : "Off") << "\n";
    out << "  Break    " << (settings_.Break ? "On" : "Off") << "\n";
    out << "  Fail     " << settings_.Fail << "\n";
    out << "  Monitor  " << settings_.Monitor << "\n";
    out << "  Block    " << (settings_.Block ? "On" : "Off") << "\n";
    const std::pair<const char*, const std::string*> strings[] = {
        {"  Init     `", &settings_.Init},    {"  OffHook  `", &settings_.OffHook},
        {"  Answer   `", &settings_.Answer},  {"  DialPref `", &settings_.DialPref},
        {"  DialSuf  `", &settings_.DialSuf}, {"  DialAft  `", &settings_.DialAft}};
    for (const auto& [label, value] : strings) {
        out << label;
        STRITEM(out, *value);
        out << "'\n";
    }
    out << "  Carrier  " << settings_.Carrier << "\n";
    out << "  Pause    " << settings_.Pause << "\n";
    out << "  ActSpeed " << ActSpeed << "\n";
    out << "  ActSuff  ";
    if (ActSuff) {
        out << "`";
        STRITEM(out, *ActSuff);
        out << "'";
    } else {
        out << "<NULL>";
    }
    out << "\n";
}

} // namespace kolok
