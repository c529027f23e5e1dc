// The line object: the serial port half (receive buffer, staging buffer, line signals, traffic
// monitor, lamps) and the modem dialogue half (command strings, responses, initialisation,
// hang-up, answer, dial, connect results) over one LineDevice.
//
// Building one needs only a device, the settings (defaults are the built-in modem strings),
// the task control object and a log:
//     Modem modem(device, ModemSettings{}, task, log);
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/mtask.h"
#include "core/object.h"
#include "core/port.h"
#include "line/modem_results.h"
#include "platform/line_device.h"
#include "ui/modem_view.h"
#include "ui/pair.h"

namespace kolok {

// The Modem section values the line uses. Empty strings and zero numbers take the built-in
// defaults (see Modem::kDefault*).
struct ModemSettings {
    int Port = 1;              // COM port number counted from 1 (messages, dump)
    std::int32_t Speed = 6;    // speed code 1..13 (Modem::bitRateOf); 0 is taken as 4
    std::string Init;          // "Init"
    std::string OffHook;       // "HangUp"
    std::string Answer;        // "Answer"
    std::string DialPref;      // "DialPrefix"
    std::string DialSuf;       // "DialSuffix"
    std::string DialAft;       // "AfterDial"
    std::int16_t Carrier = 0;  // seconds to wait for a connect result; 0 = 30
    std::int16_t Pause = 0;    // "Delay": milliseconds between command characters
    std::uint32_t Fail = 0;    // write time-out, ms ("FailSafe" × 1000); 0 = 60000
    bool Block = true;         // "FOSSIL": Block (whole staging buffer per write) or Stream
    std::uint32_t Monitor = 0; // carrier grace time, ms ("Monitor" × 1000)
    bool HardFlow = true;      // "FlowControl": HardWare (CTS/RTS) or SoftWare (XON/XOFF)
    bool Break = false;        // "BreakMode"

    // Related settings read by the dialogue and the monitor.
    std::uint32_t MinInBound = 0;     // lowest accepted speed of an answered call, bit/s
    std::uint32_t MinOutBound = 0;    // lowest accepted speed of a placed call, bit/s
    std::vector<std::string> ARQ;     // error-correction texts added after the built-in ones
    bool Collision = true;            // log "Входной звонок" for a Ring result
    bool Window = false;              // line traffic shown in the modem window
    std::vector<std::string> Connect; // special connect responses (Special), in order
};

class Modem : public Port, public Object {
  public:
    static constexpr std::size_t kReceiveSize = 9216;
    static constexpr std::size_t kStagingSize = 8272;
    static constexpr const char* kDefaultInit = "ATZ0|~~~";
    static constexpr const char* kDefaultOffHook = "v~~^~+++~~~ATH0|";
    static constexpr const char* kDefaultAnswer = "ATA|";
    static constexpr const char* kDefaultDialPref = "ATDP";
    static constexpr const char* kDefaultDialSuf = "|";
    static constexpr const char* kDefaultDialAft = "~";
    static constexpr std::uint32_t kDefaultFail = 60000;
    static constexpr int kDefaultCarrier = 30;
    static constexpr std::uint32_t kEchoWaitMs = 10000; // echo of a command string

    enum Mode { kAnswering = 0, kDialling = 1, kManual = 2 };

    struct ReadStats {
        std::uint64_t min = 2147483647; // smallest non-empty read
        std::uint64_t max = 0;          // largest read
        std::uint64_t reads = 0;        // non-empty reads
        std::uint64_t total = 0;        // bytes read
        std::uint64_t empty = 0;        // empty reads
    };

    // Opens the device and sets the port up; see openResult()/setupResult().
    Modem(LineDevice& device, const ModemSettings& settings, const MTask& task, Log& log,
          ModemView& view = headlessModemView());
    // The same over a device the Modem owns (the start-up's line object).
    Modem(std::unique_ptr<LineDevice> device, const ModemSettings& settings, const MTask& task,
          Log& log, ModemView& view = headlessModemView());
    ~Modem() override;
    // Start-up creates the line while the configuration is read, before the task control object,
    // the log server and the screen exist; it hands them over here once they do.
    void attach(const MTask& task, Log& log, ModemView& view);
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    int openResult() const { return openResult_; }   // 0, or the errno of the open
    int setupResult() const { return setupResult_; } // 0, or the errno of the bit rate
    int openPort(); // opens (0 = success) and sets the port up in either case
    void closePort();
    bool portOpen() const { return open_; }

    // Port: receiving.
    int getByte() override;
    bool hasByte() override;
    long inputCount() override;
    void purgeInput() override;
    std::size_t peekBuffered(const std::uint8_t*& data) override;
    void skipBuffered(std::size_t n) override;
    // Port: sending.
    long writeBlock(const std::uint8_t* data, std::size_t length) override;
    PutResult putByte(bool checkCarrier, std::uint8_t ch) override;
    StageResult putBuffered(std::uint8_t ch) override;
    PutResult flushBuffered() override;
    SendResult sendBlock(std::uint32_t timeoutMs, std::size_t length,
                         const std::uint8_t* data) override;
    bool outputEmpty() override;
    long outputCount() override { return open_ ? device_.outputCount() : 0; }
    void purgeOutput() override;
    // Port: signals.
    bool carrier() override;
    bool waitCarrier() override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setBreak(bool on) override;
    std::uint32_t actSpeed() const override { return ActSpeed; }
    bool hardFlow() const override { return settings_.HardFlow; }

    void setFlow(bool on);
    void resetLine();
    int setBitRate();
    int setupPort();
    std::size_t stagingCount() const { return staged_; }

    // Display.
    void monitorChar(bool outgoing, std::uint8_t ch);
    void lineStatus(); // status line thread
    ReadStats readStats() const;
    // The statistics window line: "min=%lu ave=%lu [%lu/%lu:%lu] max=%lu".
    static std::string queueStatsText(const ReadStats& s);
    // Terminal mode and file transfers turn the traffic monitor off.
    void setTerminalMode(bool on) { terminal_ = on; }
    bool terminalMode() const { return terminal_; }
    void setTransferActive(bool on) { transfer_ = on; }

    // Dialogue.
    [[nodiscard]] CommandResult sendCommand(bool waitEcho, std::string_view text);
    std::string readResponse(std::uint32_t timeoutMs);
    [[nodiscard]] ModemReply checkResponse();
    [[nodiscard]] ModemReply initModem();
    [[nodiscard]] ModemReply checkModem(); // initialisation, up to three tries
    // Hanging up is best effort: every caller goes on alike, so the reply may be ignored.
    ModemReply hangUp();
    ModemReply resetModem(); // hangs up while the carrier is there, up to three tries
    ConnectResult answer();
    ConnectResult dial(bool manual, int timeoutSeconds, std::string_view suffix,
                       std::string_view prefix, std::string_view number);
    ConnectResult waitConnect(int timeoutSeconds, int mode);
    void connectByDcd();

    std::uint32_t connectSpeed() const { return ActSpeed; }
    const std::optional<std::string>& connectText() const { return ActSuff; }
    bool correction() const { return correction_; }
    const std::string& lastResponse() const { return lastResponse_; }
    int specialConnect() const { return special_; } // index into Connect after Special
    // The Connect pair that matched, after Special; none otherwise.
    const Pair* specialConnectPair() const;
    const std::vector<std::string>& correctionList() const { return corrections_; }
    const ModemSettings& settings() const { return settings_; }
    // The special connect texts: the line is made while the Modem section is read, before
    // the External section that lists them.
    void setConnectTexts(std::vector<std::string> texts);
    // The Connect list with its actions (the wiring builds it once the actions exist).
    void setConnectPairs(std::vector<Pair> pairs);
    std::int32_t speedCode() const { return settings_.Speed; }
    std::string portName() const { return device_.name(); }
    int portNumber() const { return settings_.Port; } // counted from 1
    LineDevice& device() { return device_; }

    // Speed codes 1..13; any other code is 2400 bit/s.
    static std::uint32_t bitRateOf(std::int32_t code);
    static bool knownSpeedCode(std::int32_t code);
    // The speed code of a bit rate, or 0 when the rate has none.
    static std::int32_t speedCodeOf(std::uint32_t bitRate);

    // Object.
    int isA() const override { return 260; }
    const char* nameOf() const override { return "Modem"; }
    void printOn(std::ostream& out) const override;

    // The calendar texts and jokes follow the local date; a test fixes it here (month 0: the
    // clock again).
    void setToday(int month, int day);
    // The random source of the jokes: a number below n (tests make it fixed).
    void setRandom(std::function<unsigned(unsigned n)> below) { random_ = std::move(below); }

    // The text and colour role the monitor shows for one character.
    static std::string monitorTextOf(std::uint8_t ch, bool& named);

  private:
    void refill();
    void monitorAction(char pseudo);
    void idle() const { task_->yield(); }
    void monitorIfShown(bool outgoing, std::uint8_t ch) {
        if (monitorOn()) monitorChar(outgoing, ch);
    }
    bool monitorOn() const { return settings_.Window && !terminal_ && !transfer_; }
    void resetSpeed() { ActSpeed = bitRateOf(settings_.Speed); }
    const char* countdownFormat(int mode, int index) const;
    unsigned randomBelow(unsigned n);
    int todayMessage(int a, int b, int c);
    void runJokes();
    void aprilConnect(std::string& response);
    void logResult(ConnectResult result, int mode, const std::string& response);

    std::unique_ptr<LineDevice> owned_;
    LineDevice& device_;
    ModemSettings settings_;
    const MTask* task_;
    Log* log_;
    ModemView* view_;

    std::atomic<bool> open_{false}; // read by the status line thread
    int openResult_ = 0;
    int setupResult_ = 0;
    int lastSetup_ = 0;
    std::int32_t State = 0;

    // Receive buffer; index and fill are read by the status line thread.
    std::array<std::uint8_t, kReceiveSize> receive_{};
    std::atomic<std::size_t> readIndex_{0};
    std::atomic<std::size_t> fill_{0};
    struct AtomicStats {
        std::atomic<std::uint64_t> min{2147483647}, max{0}, reads{0}, total{0}, empty{0};
    } stats_;

    std::array<std::uint8_t, kStagingSize> staging_{};
    std::size_t staged_ = 0;

    // Read by the status line thread too.
    std::atomic<std::uint32_t> ActSpeed{0};
    std::optional<std::string> ActSuff;
    bool correction_ = false;
    std::string lastResponse_;
    int special_ = -1;
    std::vector<Pair> connect_; // the Connect list, matched against whole responses
    std::vector<std::string> corrections_;

    bool terminal_ = false;
    bool transfer_ = false;
    int todayMonth_ = 0, todayDay_ = 0;
    std::mt19937 rng_{std::random_device{}()};
    std::function<unsigned(unsigned)> random_;

    // Last drawn lamp states: -1 unknown, so the first refresh draws all.
    std::array<int, 7> lamps_{-1, -1, -1, -1, -1, -1, -1};
    int errorMark_ = 0;
};

} // namespace kolok
