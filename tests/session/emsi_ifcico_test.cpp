// The handshake against ifcico over loopback TCP, both directions, with the real Modem over a
// socket. Skipped when ifcico or socat is not installed. With KOLOK_EMSI_CAPTURE=DIR the bytes
// ifcico sent are saved there (the fixtures of emsi_fixture_test.cpp were made so).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/mtask.h"
#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "line/modem.h"
#include "mailflow/session_flags.h"
#include "platform/clock.h"
#include "session/emsi.h"
#include "socket_device.h"
#include "tests/support/ifcico.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "ui/session_view.h"

namespace kolok {
namespace {

using namespace std::chrono_literals;
using F = SessionFlags;

void writeIfcicoConfig(const std::string& dir, const std::string& address,
                       const std::string& remote = "", const std::string& password = "") {
    std::vector<std::string> args = {"config", dir, address};
    if (!remote.empty()) args.insert(args.end(), {remote, password});
    test::ProgramResult r = test::runProgram(test::ifcicoScript(args, 20, 20000ms));
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

void capture(const std::string& name, const std::string& bytes) {
    const char* dir = std::getenv("KOLOK_EMSI_CAPTURE");
    if (!dir || !*dir) return;
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
}

struct Ours {
    explicit Ours(LineDevice& device, const FIDOAddress& own)
        : modem(device, settings(), task, log), emsi(modem, log, view, systems, options(own)) {}
    static ModemSettings settings() {
        ModemSettings s;
        s.HardFlow = false;
        return s;
    }
    static EmsiOptions options(const FIDOAddress& own) {
        EmsiOptions o;
        o.Address = {own};
        o.System = "Kolok test";
        o.SysOp = "Test Sysop";
        o.Place = "Loopback";
        o.Phone = "-Unpublished-";
        o.Speed = "115200";
        o.Flags = "XA";
        o.WaitMailer = 20000;
        o.EMSIDebug = true;
        o.specialDay = [] { return std::string(); };
        return o;
    }
    MTask task{true};
    test::RecordingLog log;
    SessionView view;
    test::TestSystems systems;
    Modem modem;
    Emsi emsi;
    HandshakeResult result;
};

TEST(EmsiIfcico, IfcicoCallsUs) {
    if (!test::ifcicoInstalled()) GTEST_SKIP() << "ifcico not installed";
    test::TempDir dir;
    writeIfcicoConfig(dir / "peer", "2:5020/1@fidonet");
    test::Listener listener;
    test::BackgroundProgram peer(test::ifcicoScript(
        {"call", dir / "peer", std::to_string(listener.port()), "2:5020/2"}, 20, 25000ms));
    int fd = listener.accept(10000);
    ASSERT_GE(fd, 0);
    std::uint64_t start = monotonicMs();
    test::SocketDevice device(fd);
    Ours ours(device, FIDOAddress(2, 5020, 2));
    EmsiResult rc =
        ours.emsi.emsiHandshake(ours.result, nullptr, F::ZMO | F::ZAP | F::XMA | F::FNC | F::NRQ);
    std::uint64_t took = monotonicMs() - start;
    std::this_thread::sleep_for(100ms); // what follows the handshake, for the capture
    capture("ifcico_calls.bin", device.received());
    ASSERT_EQ(rc, EmsiResult::Done) << ours.log.text();
    std::printf("ifcico calls us: connect to end of handshake %llu ms\n",
                static_cast<unsigned long long>(took));
    ASSERT_TRUE(ours.result.addresses);
    ASSERT_EQ(ours.result.addresses->size(), 1u);
    EXPECT_EQ((*ours.result.addresses)[0], FIDOAddress(2, 5020, 1));
    EXPECT_EQ((*ours.result.addresses)[0].domain, "fidonet");
    const RemoteIdent& r = ours.emsi.ident().remote();
    EXPECT_EQ(r.name, "ifcico");
    EXPECT_EQ(r.productCode, "FE");
    EXPECT_EQ(r.system, "ifcico peer 2:5020/1");
    EXPECT_EQ(r.flags, "XA,IFC");
    EXPECT_EQ(ours.result.remoteFlags & F::kTransfer, F::ZAP);
    EXPECT_TRUE(ours.result.remoteFlags & F::PUA);
    device.setDtr(false);
    peer.wait(10000ms);
    std::string peerLog = test::TempDir::readFile(dir / "peer/log");
    EXPECT_NE(peerLog.find("The Kolok!"), std::string::npos) << peerLog;
}

TEST(EmsiIfcico, WeCallIfcico) {
    if (!test::ifcicoInstalled()) GTEST_SKIP() << "ifcico not installed";
    test::TempDir dir;
    writeIfcicoConfig(dir / "peer", "2:5020/2@fidonet", "2:5020/1", "SeCrEt");
    int port = test::freeLoopbackPort();
    test::BackgroundProgram peer(
        test::ifcicoScript({"answer", dir / "peer", std::to_string(port)}, 20, 25000ms));
    int fd = test::connectLoopback(port, 10000);
    ASSERT_GE(fd, 0);
    std::uint64_t start = monotonicMs();
    test::SocketDevice device(fd);
    Ours ours(device, FIDOAddress(2, 5020, 1));
    QueueEntry called = ours.systems.makeEntry(FIDOAddress(2, 5020, 2));
    called.password = "secret";
    EmsiResult rc = ours.emsi.emsiHandshake(ours.result, &called,
                                            F::ZMO | F::ZAP | F::XMA | F::FNC | F::NRQ | F::PUA);
    std::uint64_t took = monotonicMs() - start;
    std::this_thread::sleep_for(100ms);
    capture("ifcico_answers.bin", device.received());
    ASSERT_EQ(rc, EmsiResult::Done) << ours.log.text();
    std::printf("we call ifcico: connect to end of handshake %llu ms\n",
                static_cast<unsigned long long>(took));
    ASSERT_TRUE(ours.result.addresses);
    EXPECT_EQ((*ours.result.addresses)[0], FIDOAddress(2, 5020, 2));
    EXPECT_EQ(ours.emsi.ident().remote().name, "ifcico");
    EXPECT_FALSE(ours.result.remoteFlags & F::HAT); // the password was taken
    device.setDtr(false);
    peer.wait(10000ms);
    std::string peerLog = test::TempDir::readFile(dir / "peer/log");
    EXPECT_NE(peerLog.find("remote gave correct password, protected EMSI session"),
              std::string::npos)
        << peerLog;
    for (const auto& line : ours.log.lines())
        EXPECT_EQ(line.find("ecre"), std::string::npos) << line;
}

} // namespace
} // namespace kolok
