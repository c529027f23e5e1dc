// The virtual modem: a Hayes-style modem inside the program that reaches other systems over
// TCP ("tcp:[HOST:]PORT"). In command mode it echoes, answers AT commands with verbose (or
// numeric) results and reports incoming connections on HOST:PORT (loopback when no host is
// given) as RING until ATA; ATD host[:port] connects out. While a connection is up DCD is
// high and the data passes unchanged; "+++" with guard times returns to command mode; DTR
// low, ATH or the peer closing hangs up.
//
// A call that arrives while a connection is up or another call rings is refused: the caller is
// sent "\r\nBUSY\r\n" and closed, which a calling virtual modem reports as BUSY. A calling
// modem reports CONNECT once the connection stands for a short while without being refused
// (at once for a caller that speaks first: it learns of a refusal from the data).
//
// Everything happens inside the device calls (no thread): the line polls the device all the
// time it waits, and incoming connections wait in the listen queue meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "line/telnet.h"
#include "platform/clock.h"
#include "platform/line_device.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

namespace kolok {

class VirtualModem : public LineDevice {
  public:
    static constexpr std::size_t kCommandLimit = 256;     // characters of one command line
    static constexpr std::size_t kHostQueueLimit = 65536; // echo and results not yet read
    static constexpr std::uint16_t kDefaultDialPort = 60179;
    static constexpr std::uint32_t kRingEveryMs = 3000;
    static constexpr int kRingsBeforeGiveUp = 10;
    static constexpr std::uint32_t kAnswerGraceMs = 1000; // a refusal comes within this

    // address: "tcp:[HOST:]PORT" (also "[HOST:]PORT"); PORT 0 takes a free port. The guard
    // times, rings and dial waits run on clock; its reads wait on the sockets, so a clock given
    // in place of the system's runs at least as fast as real time.
    explicit VirtualModem(std::string address, const Clock& clock = systemClock());
    ~VirtualModem() override;
    VirtualModem(const VirtualModem&) = delete;
    VirtualModem& operator=(const VirtualModem&) = delete;

    // True when the text names the virtual modem ("tcp:..." or, with the telnet layer on the
    // data path, "telnet:...").
    static bool isAddress(const std::string& device);

    int open() override; // listens; 0 or an errno value (EINVAL for a bad address)
    void close() override;
    bool isOpen() const override;
    long read(std::uint8_t* buffer, std::size_t size) override;
    long write(const std::uint8_t* data, std::size_t size) override;
    LineSignals signals() override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setBreak(bool on) override;
    void setFlow(bool hardware, bool on) override;
    // A call placed while set goes online when connected, without the check for a refusal.
    void setCallerSpeaksFirst(bool on) override;
    long inputCount() override;
    long outputCount() override;
    void purgeInput() override;
    void purgeOutput() override;
    int setBitRate(std::uint32_t bitsPerSecond) override;
    int descriptor() const override;
    std::string name() const override { return address_; }

    // The port it listens on (after open), for tests with free ports.
    std::uint16_t listenPort() const;

  private:
    enum class State { Command, Resolving, Dialling, Checking, Online, OnlineCommand };

    void service(std::uint64_t now);
    void acceptCalls(std::uint64_t now);
    void ring(std::uint64_t now);
    void result(const char* verbose, int numeric);
    void connectResult();
    void hangUp(bool report);
    void resetSettings();
    void commandByte(std::uint8_t b, std::uint64_t now);
    void execute(const std::string& line, std::uint64_t now);
    void dial(const std::string& target, std::uint64_t now);
    void answerCall();
    void connectNext(std::uint64_t now);
    void goOnline(std::uint64_t now);
    bool flushTelnet();
    int pollTimeout(std::uint64_t now, std::uint64_t deadline) const;
    bool connected() const { return state_ == State::Online || state_ == State::OnlineCommand; }

    mutable std::mutex mutex_;
    std::string address_;
    const Clock* clock_;
    std::string host_;
    std::uint16_t port_ = 0;
    UniqueFd listenFd_;
    UniqueFd connFd_;    // the connection, or the call being placed
    UniqueFd pendingFd_; // the call that rings
    bool open_ = false;
    bool telnetDevice_ = false; // "telnet:": calls in and out speak telnet unless dialled "tcp:"
    bool telnet_ = false;       // this connection speaks telnet
    bool callerFirst_ = false;  // calls go online when connected (the caller speaks first)
    TelnetCodec codec_;
    std::string telnetOut_; // encoded data and answers not yet sent
    Resolution resolving_;
    std::vector<SocketAddress> dialAddrs_;
    std::size_t dialNext_ = 0;
    State state_ = State::Command;

    std::deque<std::uint8_t> toHost_; // echo and results
    std::string line_;
    bool lineOverflow_ = false;

    bool echo_ = true, verbose_ = true, quiet_ = false;
    std::array<int, 32> regs_{};
    bool dtr_ = true, rts_ = true;
    std::uint32_t rate_ = 9600;

    int rings_ = 0;
    std::uint64_t nextRing_ = 0, ringLit_ = 0;
    std::uint64_t dialDeadline_ = 0, checkDeadline_ = 0;
    std::uint64_t nextAccept_ = 0;
    // "+++" escape: count of escape characters, time of the last one, time of the last data.
    int plus_ = 0;
    std::uint64_t plusAt_ = 0, lastData_ = 0;
};

} // namespace kolok
