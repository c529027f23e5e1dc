// Two of our mailers over the built-in virtual modem on loopback: one dials, the other answers
// the ring, and both run the handshake on the real Modem; an operator abort hangs up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/mtask.h"
#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "line/modem.h"
#include "line/vmodem.h"
#include "mailflow/session_flags.h"
#include "session/emsi.h"
#include "ui/session_view.h"

namespace kolok {
namespace {

using F = SessionFlags;

struct Station {
    explicit Station(const MTask& task) : modem(device, settings(), task, log) {}
    static ModemSettings settings() {
        ModemSettings s;
        s.Carrier = 10;
        s.DialPref = "ATD";
        s.Monitor = 2000;
        s.HardFlow = false;
        s.Init = "ATZ|";   // without the built-in pauses
        s.OffHook = "v~^"; // hang up by DTR
        return s;
    }
    std::string number() const { return "127.0.0.1:" + std::to_string(device.listenPort()); }
    VirtualModem device{"tcp:127.0.0.1:0"};
    test::RecordingLog log;
    Modem modem;
    test::TestSystems systems;
};

EmsiOptions options(const FIDOAddress& own) {
    EmsiOptions o;
    o.Address = {own};
    o.System = "Station " + own.text();
    o.WaitMailer = 10000;
    o.specialDay = [] { return std::string(); };
    return o;
}

// Dials b from a and answers there; true when both are connected.
bool connect(Station& a, Station& b) {
    if (a.modem.checkModem() != ModemReply::Ok || b.modem.checkModem() != ModemReply::Ok)
        return false;
    auto answered = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10; ++i)
            if (b.modem.readResponse(1000).find("RING") != std::string::npos)
                return b.modem.answer() == ConnectResult::Connected;
        return false;
    });
    const ConnectResult dialled = a.modem.dial(false, 0, "", "", b.number());
    return answered.get() && dialled == ConnectResult::Connected;
}

TEST(EmsiVirtualModem, TwoMailersMeet) {
    MTask task(true);
    Station a(task), b(task);
    ASSERT_TRUE(connect(a, b));
    const FIDOAddress aa(2, 5020, 1), ba(2, 5020, 2);
    b.systems.configure(aa, "pw");
    a.systems.configure(ba, "PW");
    SessionView va, vb;
    Emsi caller(a.modem, a.log, va, a.systems, options(aa));
    Emsi answerer(b.modem, b.log, vb, b.systems, options(ba));
    QueueEntry called = a.systems.makeEntry(ba);
    HandshakeResult ra, rb;
    auto answering = std::async(std::launch::async, [&] {
        return answerer.emsiHandshake(rb, nullptr, F::ZMO | F::ZAP | F::NRQ);
    });
    EXPECT_EQ(caller.emsiHandshake(ra, &called, F::ZMO | F::ZAP | F::NRQ | F::PUA),
              EmsiResult::Done)
        << a.log.text();
    EXPECT_EQ(answering.get(), EmsiResult::Done) << b.log.text();
    ASSERT_TRUE(ra.addresses && rb.addresses);
    EXPECT_EQ((*ra.addresses)[0], ba);
    EXPECT_EQ((*rb.addresses)[0], aa);
    EXPECT_TRUE(answerer.ident().passwordSession());
    EXPECT_TRUE(caller.ident().passwordSession());
    EXPECT_EQ(rb.remoteFlags & F::kTransfer, F::ZAP);
    answerer.ident().dropList(rb.addresses);
    caller.ident().dropList(ra.addresses);
    EXPECT_TRUE(b.systems.claimedNow().empty());
    a.modem.resetModem();
}

TEST(EmsiVirtualModem, OperatorAbortHangsUp) {
    MTask task(true);
    Station a(task), b(task);
    ASSERT_TRUE(connect(a, b));
    struct AbortView : SessionView {
        int calls = 0;
        int checkAbortKey() override { return ++calls == 5 ? 27 : 0; }
    } view;
    // The caller stays silent: the answering side waits until the operator gives up.
    Emsi answerer(b.modem, b.log, view, b.systems, options(FIDOAddress(2, 5020, 2)), [&] {
        b.modem.resetModem();
        static_cast<void>(b.modem.checkModem());
    });
    HandshakeResult r;
    EXPECT_EQ(answerer.emsiHandshake(r, nullptr, F::ZMO), EmsiResult::CarrierLost);
    EXPECT_FALSE(b.modem.carrier());
}

} // namespace
} // namespace kolok
