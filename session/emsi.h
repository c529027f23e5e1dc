// The EMSI handshake: phase I (answering banner and REQ/INQ exchange, or the caller's wake-up),
// phase II (our EMSI_DAT with its retries, the remote's with NAK and HBT), the overall time
// limit with its countdown and operator abort, and the EMSILog record file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/timer.h"
#include "session/emsi_buffer.h"
#include "session/emsi_packet.h"
#include "session/identify.h"

namespace kolok {

class Log;
class Port;
class SessionView;

// Retry and pause times. The defaults are the protocol's; tests scale them down.
struct EmsiTimings {
    std::uint32_t retryMs = 20000;       // phase II wait before sending or NAKing again
    std::uint32_t heartbeatMs = 10000;   // EMSI_HBT interval during password checks
    std::uint32_t pauseMs = 1000;        // phase I pauses (they end when a byte arrives)
    std::uint32_t pollMs = 5;            // how often a pause looks at the line
    const Clock* clock = &systemClock(); // what the times and pauses run on
};

// How the answering banner speaks to a human caller.
enum class HumanCaller {
    MailOnly, // no BBS configured: "This system is MAIL ONLY..."
    NotNow,   // outside the External Time window
    Allowed,  // within it (the connect speed is still checked against MinBaud)
};

struct EmsiOptions {
    std::vector<FIDOAddress> Address; // own addresses; the first is the main address
    std::string System, SysOp, Place, Phone, Speed, Flags;
    std::uint32_t WaitMailer = 120000; // milliseconds
    bool EMSIDebug = false;
    std::string EMSILog;                      // record file; empty: none
    std::vector<std::string> HandShake;       // configured texts, after the built-in two ESC
    std::function<HumanCaller()> humanCaller; // none: MailOnly
    std::uint32_t MinBaud = 0;
    // The special day's greeting ("!..."), empty on other days; none: from today's date.
    std::function<std::string()> specialDay;
    std::uint32_t seed = 0; // for the special-day reversals; 0: from the clock
    EmsiTimings timings;
};

// How the handshake or one of its steps ended; the numbers are those of the debug lines.
// clang-format off
enum class [[nodiscard]] EmsiResult {
    Done = 0,
    TimedOut = 1,        // the time limit, or phase II gave up
    CarrierLost = 3,     // or the operator aborted
    HandShakeText = 255, // a HandShake text was seen in phase I
};
// clang-format on

// What the handshake hands to the session driver.
struct HandshakeResult {
    std::optional<std::string> password;  // the session password
    std::uint32_t remoteFlags = 0;        // after the protocol choice when answering
    std::uint32_t ourFlags = 0;           // what we announced
    std::optional<AddressList> addresses; // accepted; none when the packet was rejected
    int matchedPair = -1;                 // HandShake text seen: 0 the two ESC, 1.. configured
};

class Emsi {
  public:
    // hangUp: the operator's abort hangs the line up and initialises the modem again.
    Emsi(Port& port, Log& log, SessionView& view, IdentSystems& systems, EmsiOptions options,
         std::function<void()> hangUp = {});

    // called: the system dialled, none when answering.
    EmsiResult emsiHandshake(HandshakeResult& out, const QueueEntry* called,
                             std::uint32_t ourFlags);

    EmsiResult emsiPhase1Answer(std::uint64_t time);
    EmsiResult emsiPhase1Call(std::uint64_t time);
    // Phase II, sending: Done when acknowledged.
    EmsiResult emsiSendData(const std::vector<FIDOAddress>* addresses,
                            const std::optional<std::string>& password, std::uint32_t flags,
                            std::uint32_t files, std::uint32_t mail);
    // Phase II, receiving: Done, with the packet when it was good.
    EmsiResult emsiReceiveData(bool reqFirst, std::optional<Buffer>& packet);
    // The packet code seen, EMSI_DAT with a good packet handed out, EMSI_NONE, or
    // EMSI_HANDSHAKE (mode 0 only).
    int emsiScan(std::uint64_t time, int mode, std::optional<Buffer>* packet);
    EmsiResult emsiSendPacket(std::uint64_t time, int code);
    EmsiResult emsiBuildDat(const std::vector<FIDOAddress>* addresses,
                            const std::optional<std::string>& password, std::uint32_t files,
                            std::uint32_t mail, std::uint32_t flags, std::uint64_t time);
    void emsiLogPacket(const char* direction, std::size_t first, const Buffer& buffer);
    void emsiCountdown();

    EmsiResult emsiIdentAnswer(HandshakeResult& out, std::uint32_t ourFlags);
    EmsiResult emsiIdentCall(HandshakeResult& out, const QueueEntry& called,
                             std::uint32_t ourFlags);

    EmsiIdent& ident() { return ident_; }
    bool humanCallerAllowed() const { return humanCaller_; }
    // The traffic announced in our last EMSI_DAT (for the transfer display).
    std::uint32_t announcedMail() const { return trafficMail_; }
    std::uint32_t announcedFiles() const { return trafficFiles_; }
    // Clears what a session leaves (human-caller mark, remote data, violation list).
    void sessionReset();

  private:
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void label(const char* text);
    bool online();
    EmsiResult sendText(std::uint64_t time, const std::string& text);
    void pauseForByte(std::uint64_t ms);
    std::uint64_t rest() const { return handshake_.rest(); }
    const Clock& clock() const { return *options_.timings.clock; }
    std::string maybeReversed(std::string text);

    Port& port_;
    Log& log_;
    SessionView& view_;
    EmsiOptions options_;
    std::function<void()> hangUp_;
    EmsiIdent ident_;
    Timer handshake_;
    unsigned countdownShown_ = 0;
    bool countdownOn_ = false;
    bool aborted_ = false;
    bool humanCaller_ = false;
    bool substitutionNoted_ = false;
    int matchedPair_ = -1;
    PacketDetector detector_;
    std::vector<Pair> handShake_; // the two ESC, then the HandShake texts
    std::uint32_t trafficMail_ = 0, trafficFiles_ = 0;
    std::minstd_rand random_;
};

} // namespace kolok
