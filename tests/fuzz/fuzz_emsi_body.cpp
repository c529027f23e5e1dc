// Everything a remote sends during the answering handshake: the packet detector, the EMSI_DAT
// body reader with its length and CRC checks, and (with a good packet) the parse. The input is
// the whole incoming stream; the carrier drops when it is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/port.h"
#include "session/emsi.h"
#include "ui/session_view.h"

namespace {

struct NullLog : kolok::Log {
    int post(std::string) override { return 0; }
};

class InputPort : public kolok::Port {
  public:
    InputPort(const uint8_t* d, size_t n) : data_(d), size_(n) {}
    int getByte() override { return pos_ < size_ ? data_[pos_++] : kolok::kNoByte; }
    bool hasByte() override { return pos_ < size_; }
    long inputCount() override { return static_cast<long>(size_ - pos_); }
    void purgeInput() override { pos_ = size_; }
    long writeBlock(const std::uint8_t*, std::size_t n) override { return static_cast<long>(n); }
    kolok::PutResult putByte(bool, std::uint8_t) override { return kolok::PutResult::Sent; }
    kolok::StageResult putBuffered(std::uint8_t) override { return kolok::StageResult::Stored; }
    kolok::PutResult flushBuffered() override { return kolok::PutResult::Sent; }
    kolok::SendResult sendBlock(std::uint32_t, std::size_t, const std::uint8_t*) override {
        return carrier() ? kolok::SendResult::Sent : kolok::SendResult::CarrierLost;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override { return pos_ < size_; }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return 33600; }
    bool hardFlow() const override { return size_ % 2; }

  private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};

struct CountingSystems : kolok::IdentSystems {
    int held = 0;
    kolok::BusyClaim claimBusy(kolok::FIDOAddress& a) override {
        ++held;
        a.busyHeld = true;
        return kolok::BusyClaim::Claimed;
    }
    void releaseBusy(kolok::FIDOAddress& a) override {
        --held;
        a.busyHeld = false;
    }
    void scanEntry(kolok::QueueEntry&) override {}
    kolok::QueueEntry makeEntry(const kolok::FIDOAddress& a) override {
        return kolok::QueueEntry{kolok::NodeConfig(a, policy)};
    }
    kolok::NodePolicy policy;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader on its own, byte by byte.
    kolok::DatBodyReader reader;
    for (size_t i = 0; i < size && reader.state() < kolok::DatBodyReader::Complete; ++i)
        reader.feed(data[i]);
    std::string got, computed;
    reader.checkCrc(got, computed);

    // The answering handshake over the stream.
    NullLog log;
    kolok::SessionView view;
    CountingSystems systems;
    kolok::EmsiOptions o;
    o.Address = {kolok::FIDOAddress(2, 5020, 1)};
    o.WaitMailer = 60000;
    o.EMSIDebug = true;
    o.timings.pauseMs = 0;
    for (bool answering : {true, false}) {
        InputPort port(data, size);
        kolok::Emsi emsi(port, log, view, systems, o);
        kolok::HandshakeResult r;
        kolok::QueueEntry called = systems.makeEntry(kolok::FIDOAddress(2, 5020, 2));
        using R = kolok::EmsiResult;
        const R rc = emsi.emsiHandshake(r, answering ? nullptr : &called, 0x303);
        if (rc != R::Done && rc != R::TimedOut && rc != R::CarrierLost && rc != R::HandShakeText)
            std::abort();
        emsi.ident().dropList(r.addresses);
        emsi.sessionReset();
        if (systems.held != 0) std::abort();
    }
    return 0;
}
