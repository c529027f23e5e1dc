// What a binkp remote sends: the frame reader in uneven pieces, the argument parsers on every
// command frame, and the whole stream as the incoming side of a session (handshake, then the
// remote's files into a sink that keeps nothing). The carrier drops when the input is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/port.h"
#include "mailflow/node_config.h"
#include "session/binkp.h"
#include "session/binkp_frame.h"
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
    std::size_t peekBuffered(const std::uint8_t*& data) override {
        // Uneven pieces: what a read would have given.
        data = data_ + pos_;
        return std::min<size_t>(size_ - pos_, 1 + pos_ % 61);
    }
    void skipBuffered(std::size_t n) override { pos_ += std::min(n, size_ - pos_); }
    long writeBlock(const std::uint8_t*, std::size_t n) override { return static_cast<long>(n); }
    kolok::PutResult putByte(bool, std::uint8_t) override { return kolok::PutResult::Sent; }
    kolok::StageResult putBuffered(std::uint8_t) override { return kolok::StageResult::Stored; }
    kolok::PutResult flushBuffered() override { return kolok::PutResult::Sent; }
    kolok::SendResult sendBlock(std::uint32_t, std::size_t, const std::uint8_t*) override {
        return kolok::SendResult::Sent;
    }
    bool outputEmpty() override { return true; }
    void purgeOutput() override {}
    bool carrier() override { return pos_ < size_; }
    bool waitCarrier() override { return carrier(); }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setBreak(bool) override {}
    std::uint32_t actSpeed() const override { return 115200; }
    bool hardFlow() const override { return false; }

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
        kolok::NodeConfig c(a, policy);
        if (a.node == 2) c.password = "secret";
        return kolok::QueueEntry{c};
    }
    kolok::NodePolicy policy;
};

// Takes every block and keeps nothing.
struct NullSink : kolok::ReceiveSink {
    bool open = false;
    int start(const std::string&, bool, bool, long& length) override {
        open = true;
        length = 0;
        return 0;
    }
    int handOff(const std::uint8_t*, int) override { return open ? 0 : -1; }
    int stop() override {
        open = false;
        return 0;
    }
    bool active() const override { return open; }
};

// An inbound of this process's own, emptied after every input and removed at the end.
struct Inbound {
    Inbound() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kolok-fuzz-binkp.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern + "/";
    }
    ~Inbound() {
        std::error_code e;
        std::filesystem::remove_all(dir, e);
    }
    std::string dir;
};
const std::string& inboundDir() {
    static const Inbound inbound;
    return inbound.dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kolok::binkp::FrameReader reader;
    for (size_t at = 0; at < size;) {
        at += reader.take(data + at, std::min<size_t>(size - at, 1 + at % 7));
        if (!reader.ready() || !reader.frame().command) continue;
        const std::string& a = reader.frame().args;
        if (auto o = kolok::binkp::parseFileOffer(a))
            if (kolok::binkp::parseFileOffer(kolok::binkp::formatFileOffer(*o)) != o) std::abort();
        static_cast<void>(kolok::binkp::parseFileId(a));
        for (const std::string& w : kolok::binkp::optionWords(kolok::binkp::parseInfo(a).value))
            static_cast<void>(kolok::binkp::cramChallenge(w));
        static_cast<void>(kolok::binkp::binkpVersion(a));
        if (kolok::binkp::unescapeName(kolok::binkp::escapeName(a)) != a) std::abort();
    }

    NullLog log;
    kolok::SessionView view;
    CountingSystems systems;
    kolok::IdentOptions io;
    io.mainAddress = kolok::FIDOAddress(2, 5020, 1);
    io.ownAddresses = {io.mainAddress};
    kolok::ZmodemOptions zo;
    for (bool answering : {true, false}) {
        InputPort port(data, size);
        kolok::EmsiIdent ident(log, view, systems, io);
        kolok::BinkpOptions bo;
        bo.Address = {io.mainAddress};
        bo.plainPassword = size % 2;
        bo.challenge = [] { return std::string("\x01\x02\x03\x04", 4); };
        kolok::ResumeBase resume(log, zo);
        NullSink sink;
        kolok::TransferStats stats;
        kolok::HandshakeResult r;
        {
            kolok::Binkp binkp(port, log, ident, bo);
            const kolok::QueueEntry called = systems.makeEntry(kolok::FIDOAddress(2, 5020, 2));
            if (binkp.handshake(r, answering ? nullptr : &called, 0) == kolok::BinkpResult::Done) {
                binkp.beginTransfers({inboundDir(), nullptr, false}, resume, sink, stats);
                static_cast<void>(binkp.finish());
            }
        }
        ident.dropList(r.addresses);
        ident.reset();
        if (systems.held != 0) std::abort();
        std::error_code e;
        for (const auto& entry : std::filesystem::directory_iterator(inboundDir(), e))
            std::filesystem::remove_all(entry.path(), e);
    }
    return 0;
}
