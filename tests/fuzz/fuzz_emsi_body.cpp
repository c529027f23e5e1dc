// Everything a remote sends during the answering handshake: the packet detector, the EMSI_DAT
// body reader with its length and CRC checks, and (with a good packet) the parse. The input is
// the whole incoming stream; the carrier drops when it is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/emsi.h"
#include "tests/fuzz/fake_remote.h"
#include "ui/session_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader on its own, byte by byte.
    kolok::DatBodyReader reader;
    for (size_t i = 0; i < size && reader.state() < kolok::DatBodyReader::Complete; ++i)
        reader.feed(data[i]);
    std::string got, computed;
    reader.checkCrc(got, computed);

    // The answering handshake over the stream.
    kolok::fuzz::NullLog log;
    kolok::SessionView view;
    kolok::fuzz::CountingSystems systems;
    kolok::EmsiOptions o;
    o.Address = {kolok::FIDOAddress(2, 5020, 1)};
    o.WaitMailer = 60000;
    o.EMSIDebug = true;
    o.timings.pauseMs = 0;
    for (bool answering : {true, false}) {
        kolok::fuzz::InputPort port(
            data, size, {.speed = 33600, .hardFlow = size % 2 == 1, .blockNeedsCarrier = true});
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
