// One mailer of the session tests: its settings (own address, outbound, inbounds, the peer's
// section), the mail flow, a line object over a device and the session objects, all as the
// wiring place builds them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/session_setup.h"
#include "config/settings.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "mailflow/mail_flow.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/session/emsi_test_line.h"
#include "tests/support/tempdir.h"
#include "ui/queue_view.h"

namespace kolok::test {

// The type-2 packet of one message, read back.
struct ReadPacket {
    unsigned origNode = 0, destNode = 0, origNet = 0, destNet = 0, type = 0, origZone = 0,
             destZone = 0, origPoint = 0, destPoint = 0;
    std::string password;
    std::string to, from, subject, text;
    bool terminated = false;
};

inline unsigned le16(const std::string& s, std::size_t off) {
    return static_cast<unsigned char>(s[off]) | static_cast<unsigned char>(s[off + 1]) << 8;
}

inline ReadPacket readPacket(const std::string& s) {
    ReadPacket p;
    if (s.size() < 58 + 14) return p;
    p.origNode = le16(s, 0);
    p.destNode = le16(s, 2);
    p.type = le16(s, 18);
    p.origNet = le16(s, 20);
    p.destNet = le16(s, 22);
    p.password = std::string(s.data() + 26, 8);
    p.origZone = le16(s, 46);
    p.destZone = le16(s, 48);
    p.origPoint = le16(s, 50);
    p.destPoint = le16(s, 52);
    std::size_t off = 58 + 14 + 20; // message header, date
    auto z = [&](std::string& out) {
        std::size_t end = s.find('\0', off);
        if (end == std::string::npos) end = s.size();
        out = s.substr(off, end - off);
        off = end + 1;
    };
    z(p.to);
    z(p.from);
    z(p.subject);
    z(p.text);
    p.terminated = s.size() == off + 2 && s[off] == 0 && s[off + 1] == 0;
    return p;
}

struct NodeSetup {
    FIDOAddress own, peer;
    std::string name;
    std::optional<std::string> peerPassword; // our password for the peer
    std::optional<std::string> peerPhone;    // makes the peer callable
    bool peerBinkp = false;                  // the peer is called with binkp
};

class TestNode {
  public:
    TestNode(const std::string& root, const NodeSetup& setup, ModemSettings modem = {})
        : root_(root) {
        std::filesystem::create_directories(root);
        s.emsi.Address = {setup.own};
        s.emsi.System = setup.name;
        s.emsi.SysOp = "Sysop of " + setup.name;
        s.misc.OutBound = root + "/out/";
        s.misc.OutBoundZone = setup.own.zone;
        s.misc.InBound = root + "/in/";
        s.misc.Protected = root + "/prot/";
        s.misc.TBoxes = root + "/tbox/";
        s.misc.WaitMailer = 20000;
        SystemSection peer;
        peer.address = setup.peer;
        peer.Password = setup.peerPassword;
        peer.Phone = setup.peerPhone;
        peer.Dial = "ATD";
        peer.Time = WorkTime("CM"); // normal mail may be called for at any time
        peer.Binkp = setup.peerBinkp;
        s.systems.push_back(peer);
        flow = std::make_unique<MailFlow>(s, log, queueView, nullptr);
        modemSettings = modem;
    }

    // The line object over a device, and the session objects on it.
    void attach(LineDevice& device, ActionRunner& actions = noActions()) {
        session.reset();
        line = std::make_unique<Modem>(device, modemSettings, task, log);
        session = std::make_unique<SessionSystem>(
            s, *line, log, task, *flow, hooks ? *hooks : noSessionHooks(), headlessSessionScreen(),
            actions, progress ? *progress : headlessTransferView());
    }
    // Drops the session objects and the line object (before the device goes).
    void detach() {
        session.reset();
        line.reset();
    }
    ~TestNode() { detach(); }
    SessionDriver& driver() { return session->driver(); }
    QueueEntry entryFor(const FIDOAddress& a) { return flow->queue().makeEntry(a); }
    // Calls peer for what the outbound holds now (a fresh entry when the queue has none).
    SessionResult call(const FIDOAddress& peer) {
        flow->queue().rescan();
        QueueEntry* e = flow->queue().find(peer);
        QueueEntry entry = e ? *e : entryFor(peer);
        return driver().sessionCall(entry);
    }
    // Answers the first ring within seconds; none when none came.
    std::optional<SessionResult> answer(int seconds) {
        const std::uint64_t end = monotonicMs() + static_cast<std::uint64_t>(seconds) * 1000;
        while (monotonicMs() < end)
            if (line->readResponse(200).find("RING") != std::string::npos)
                return driver().sessionAnswer(IncomingCall::Ring);
        return std::nullopt;
    }

    // A file of the peer's in our outbound.
    std::string out(const std::string& ext) const {
        return *flow->outbound().filePath(peerAddress(), ext);
    }
    FIDOAddress peerAddress() const { return s.systems[0].address; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    std::string utf8Log() const { return utf8FromCp866(log.text()); }

    Settings s;
    SessionHooks* hooks = nullptr;    // the file request server's, when set before attach
    TransferView* progress = nullptr; // the transfer window, when set before attach
    RecordingLog log;
    MTask task{true};
    QueueView queueView;
    ModemSettings modemSettings;
    std::unique_ptr<MailFlow> flow;
    std::unique_ptr<Modem> line;
    std::unique_ptr<SessionSystem> session;

  private:
    std::string root_;
};

} // namespace kolok::test
