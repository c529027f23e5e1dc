// What ifcico sent over loopback, saved from emsi_ifcico_test.cpp: its EMSI_DAT packets parse
// correctly, and the whole streams replayed into our handshake complete it.
#include <gtest/gtest.h>

#include "emsi_test_line.h"
#include "emsi_test_systems.h"
#include "mailflow/session_flags.h"
#include "session/emsi.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "ui/session_view.h"

namespace kolok {
namespace {

using F = SessionFlags;

std::string fixture(const std::string& name) {
    return test::TempDir::readFile(test::sourcePath("tests/session/fixtures/" + name));
}

// The good EMSI_DAT packets of a stream, as the handshake hands them out.
std::vector<std::string> packets(const std::string& stream) {
    // The detector and the body reader advance the same index, so bytes taken as length field or
    // body never reach the detector. A mark that happens to stand inside a body therefore can't
    // start a second packet.
    std::vector<std::string> out;
    PacketDetector d;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (d.feed(static_cast<std::uint8_t>(stream[i])) != EMSI_DAT) continue;
        DatBodyReader r;
        // The index moves before the byte is read, because the byte that completed the mark has
        // already gone to the detector. The byte that ends the Length state is consumed here too,
        // so the next loop starts on the first one after it.
        while (++i < stream.size() &&
               r.feed(static_cast<std::uint8_t>(stream[i])) == DatBodyReader::Length) {
        }
        while (r.state() == DatBodyReader::Body && ++i < stream.size())
            r.feed(static_cast<std::uint8_t>(stream[i]));
        std::string got, computed;
        // A packet that fails its CRC is left out without a message; the tests notice it by the
        // number of packets returned.
        if (r.checkCrc(got, computed)) out.push_back(r.packet().str());
    }
    return out;
}

TEST(EmsiFixture, IfcicoPacketsParse) {
    struct Case {
        const char* file;
        // True means that we answer, so the file holds what the caller sent; false means that we
        // called and it holds the answer.
        bool answering; // our side
        FIDOAddress address;
        std::uint32_t flags;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"ifcico_calls.bin", true, FIDOAddress(2, 5020, 1), F::PUA | F::ZAP | F::ZMO | F::XMA,
         std::nullopt},
        {"ifcico_answers.bin", false, FIDOAddress(2, 5020, 2), F::ZAP | F::XMA, "SeCrEt"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> p = packets(fixture(c.file));
        ASSERT_EQ(p.size(), 1u) << c.file;
        test::RecordingLog log;
        SessionView view;
        test::TestSystems systems;
        IdentOptions o;
        o.mainAddress = FIDOAddress(2, 5020, 9);
        EmsiIdent ident(log, view, systems, o);
        std::optional<std::string> password;
        std::optional<AddressList> list;
        std::uint32_t flags = 0;
        QueueEntry called = systems.makeEntry(c.address);
        // The called entry goes in only when we are the calling side; an answering side passes
        // null because it has called nobody.
        ident.parseDat(password, c.answering ? nullptr : &called, c.answering, list, flags, p[0]);
        ASSERT_TRUE(list) << c.file;
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0], c.address);
        EXPECT_EQ((*list)[0].domain, "fidonet");
        EXPECT_EQ(flags, c.flags) << c.file;
        const RemoteIdent& r = ident.remote();
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.productCode, "FE");
        EXPECT_EQ(r.name, "ifcico");
        EXPECT_EQ(r.version, "2.14-tx8.10");
        EXPECT_EQ(r.serial, "Thu Mar 23 09:30:41 2023");
        EXPECT_EQ(r.system, "ifcico peer " + c.address.text());
        EXPECT_EQ(r.city, "Loopback");
        EXPECT_EQ(r.sysop, "Test Sysop");
        EXPECT_EQ(r.phone, "-Unpublished-");
        EXPECT_EQ(r.speed, "115200");
        EXPECT_EQ(r.flags, "XA,IFC");
        EXPECT_NE(r.time, 0u);
        EXPECT_TRUE(log.contains("Незнакомый флаг `RH1' игнорируется"_cp));
        EXPECT_TRUE(log.contains("Неизвестный `{TZUTC}{[+0000]}' игнорируется"_cp));
        // The second stream does carry this password, as the check of r.password shows, so there
        // the search has something to find.
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find("SeCrEt"), std::string::npos) << line;
    }
}

TEST(EmsiFixture, ReplayedStreamsCompleteTheHandshake) {
    for (bool answering : {true, false}) {
        test::TestLine line;
        // The whole stream lies in the line before the handshake starts, acknowledgements
        // included, so the peer's bytes do not depend on what we send or when.
        line.a.inject(fixture(answering ? "ifcico_calls.bin" : "ifcico_answers.bin"));
        test::RecordingLog log;
        SessionView view;
        test::TestSystems systems;
        EmsiOptions o;
        // We take the other end's address: the stream of caller 2:5020/1 is answered as 2:5020/2,
        // and the stream of 2:5020/2 is received as 2:5020/1.
        o.Address = {FIDOAddress(2, 5020, answering ? 2 : 1)};
        o.WaitMailer = 3000;
        o.specialDay = [] { return std::string(); };
        Emsi emsi(line.a, log, view, systems, o);
        HandshakeResult r;
        QueueEntry called = systems.makeEntry(FIDOAddress(2, 5020, 2));
        EXPECT_EQ(emsi.emsiHandshake(r, answering ? nullptr : &called, 0x303), EmsiResult::Done)
            << log.text();
        ASSERT_TRUE(r.addresses);
        EXPECT_EQ(r.addresses->size(), 1u);
        // The recorded EMSI_DAT has to be accepted at its first reading, since the recording can't
        // react to a request to repeat it.
        EXPECT_EQ(test::occurrences(line.a.sent(), "EMSI_NAK"), 0);
    }
}

} // namespace
} // namespace kolok
