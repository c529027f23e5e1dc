// The serial tty device: raw 8N1, reads that return after about 0.1 s without data, hardware
// (CTS/RTS) or software (XON/XOFF) flow control, modem-control lines, break, queue counts and
// purges. Rates outside the standard table (76800, 345600) are set through termios2.
#pragma once

#include <cstdint>
#include <string>

#include "platform/line_device.h"
#include "platform/unique_fd.h"
#include "platform/uucp_lock.h"

namespace kolok {

// The device is opened under its UUCP lock (platform/uucp_lock.h): a device another program
// holds does not open (EBUSY); the lock is released when the device closes.
class SerialDevice : public LineDevice {
  public:
    explicit SerialDevice(std::string path, std::string lockDir = UucpLock::defaultDirectory());
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    int open() override;
    void close() override;
    bool isOpen() const override { return fd_.valid(); }
    long read(std::uint8_t* buffer, std::size_t size) override;
    long write(const std::uint8_t* data, std::size_t size) override;
    LineSignals signals() override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setBreak(bool on) override;
    void setFlow(bool hardware, bool on) override;
    long inputCount() override;
    long outputCount() override;
    void purgeInput() override;
    void purgeOutput() override;
    int setBitRate(std::uint32_t bitsPerSecond) override;
    bool takeReceiveError() override;
    int descriptor() const override { return fd_.get(); }
    std::string name() const override { return path_; }
    // The UUCP lock of the last open: its file, the other holder after EBUSY, or why it could
    // not be made (the device is then opened without it).
    const UucpLock& lock() const { return lock_; }

  protected:
    // The modem-control line requests (TIOCMGET, TIOCMBIS, TIOCMBIC): a pseudo-terminal has no
    // such lines, so tests put a recorder here. Returns 0 or -1 as ioctl does.
    virtual int modemLines(unsigned long request, int* bits);

  private:
    std::string path_;
    UucpLock lock_;
    UniqueFd fd_;
    // Receive error counts (frame, overrun, parity, buffer overrun) at the last look.
    long errorCount_ = -1;
};

// Sets a bit rate through termios2 (any rate the driver takes). 0 or an errno value.
int setSerialRateAny(int fd, std::uint32_t bitsPerSecond);
// The output bit rate the driver holds (0 when it cannot be read).
std::uint32_t serialRateOf(int fd);

} // namespace kolok
