// What a binkp remote sends: the frame reader in uneven pieces, the argument parsers on every
// command frame, and the whole stream as the incoming side of a session (handshake, then the
// remote's files into a sink that keeps nothing). The carrier drops when the input is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mailflow/node_config.h"
#include "session/binkp.h"
#include "session/binkp_frame.h"
#include "tests/fuzz/fake_remote.h"
#include "ui/session_view.h"

namespace {

using kolok::fuzz::CountingSystems;
using kolok::fuzz::InputPort;
using kolok::fuzz::NullLog;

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
    systems.passwordOf = [](const kolok::FIDOAddress& a) {
        return a.node == 2 ? "secret" : nullptr;
    };
    kolok::IdentOptions io;
    io.mainAddress = kolok::FIDOAddress(2, 5020, 1);
    io.ownAddresses = {io.mainAddress};
    kolok::ZmodemOptions zo;
    for (bool answering : {true, false}) {
        InputPort port(data, size, {.pieces = true});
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
