// A line over a pair of open descriptors (standard input and output of a program run by socat,
// inetd or a test). The carrier is up while both descriptors are open: end of input or a
// broken output drops it. Modem controls, breaks and bit rates have no meaning here.
#pragma once

#include <string>

#include "platform/line_device.h"

namespace kolok {

class FdLineDevice : public LineDevice {
  public:
    FdLineDevice(int inFd, int outFd) : in_(inFd), out_(outFd) {}
    ~FdLineDevice() override { close(); }

    int open() override;
    void close() override;
    bool isOpen() const override { return open_; }
    long read(std::uint8_t* buffer, std::size_t size) override;
    long write(const std::uint8_t* data, std::size_t size) override;
    LineSignals signals() override;
    void setDtr(bool on) override;
    void setRts(bool) override {}
    void setBreak(bool) override {}
    void setFlow(bool, bool) override {}
    long inputCount() override;
    long outputCount() override;
    void purgeInput() override;
    void purgeOutput() override {}
    int setBitRate(std::uint32_t) override { return 0; }
    int descriptor() const override { return in_; }
    std::string name() const override;

    static constexpr int kReadWaitMs = 110;

  private:
    int in_, out_;
    bool open_ = false;
    bool hungUp_ = false;
    bool inSocket_ = false, outSocket_ = false;
    int outFlags_ = -1;
};

} // namespace kolok
