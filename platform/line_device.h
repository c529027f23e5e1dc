// The device under the line: a serial tty, the built-in virtual modem, a pair of descriptors,
// or an in-memory line in tests. The Modem object (line/modem.h) is built on this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kolok {

struct LineSignals {
    bool dcd = false; // carrier detect (input)
    bool cts = false; // clear to send (input)
    bool ri = false;  // ring indicator (input)
    bool dtr = false; // data terminal ready (output)
    bool rts = false; // request to send (output)
};

class LineDevice {
  public:
    virtual ~LineDevice() = default;

    // Opens the device; 0 on success, else an errno value.
    virtual int open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Reads up to size bytes, waiting about 0.11 s at most when nothing is there.
    // Returns the count (0 when nothing came), or -1 on a read error.
    virtual long read(std::uint8_t* buffer, std::size_t size) = 0;
    // Writes what the device takes now without blocking for long; returns the count taken
    // (possibly 0), or -1 on a write error.
    virtual long write(const std::uint8_t* data, std::size_t size) = 0;

    virtual LineSignals signals() = 0;
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual void setBreak(bool on) = 0;
    // Flow control: hardware (CTS/RTS) or software (XON/XOFF), switched on or off.
    virtual void setFlow(bool hardware, bool on) = 0;

    virtual long inputCount() = 0;  // bytes waiting in the receive queue
    virtual long outputCount() = 0; // bytes waiting in the transmit queue
    virtual void purgeInput() = 0;
    virtual void purgeOutput() = 0;

    // Sets the bit rate; 0 on success, else an errno value.
    virtual int setBitRate(std::uint32_t bitsPerSecond) = 0;
    // Reads and clears the receive-error mark (overrun, framing, parity) since the last call.
    virtual bool takeReceiveError() { return false; }
    // The next call placed is one whose caller speaks first (binkp): a device that waits for
    // the answerer's first bytes before it reports the connection reports it at once.
    virtual void setCallerSpeaksFirst(bool) {}

    // The descriptor that outside programs inherit ("%Handle"), or -1.
    virtual int descriptor() const = 0;
    // The device path or address ("%Port", messages).
    virtual std::string name() const = 0;
};

} // namespace kolok
