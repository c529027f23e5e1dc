// A file request server on a fixture tree: the outbound, the reply writer, a received-files
// list holding one request, and the reply body read back from the R packet.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "mailflow/request_server.h"
#include "tests/mailflow/helpers.h"

namespace kolok::mftest {

// 25 Dec 2026 12:00:00 UTC, a Friday.
inline std::time_t requestNow() {
    return 1798200000;
}

struct RequestRig {
    TempDir dir;
    RecordingLog log;
    Outbound outbound{OutboundOptions{dir / "out/", 2, ""}, log};
    ReplyWriter reply{log, outbound,
                      ReplyOptions{FIDOAddress(2, 5020, 9999), "Test", "", "Kolok!", "1", "0",
                                   [] { return requestNow(); }}};
    RequestOptions options;
    RequestRemote remote;
    std::time_t now = requestNow();
    std::unique_ptr<RequestServer> server;

    RequestRig() {
        options.FREQ = 4;
        options.BaseFile = dir / "Kolok!.Frq";
        options.clock = [this] { return now; };
        remote.main = FIDOAddress(2, 5020, 77);
        remote.sysop = "Remote Sysop";
        remote.protectedSession = true;
        remote.listed = true;
        remote.connectSpeed = 9600;
        remote.connectText = "CONNECT 9600/ARQ";
    }
    RequestServer& make() {
        server = std::make_unique<RequestServer>(log, outbound, reply, options);
        server->setRemote(remote);
        return *server;
    }
    std::string requestPath() const { return dir / "in/00770000.req"; }
    std::string rlo() const { return dir / "out/139c004d.rlo"; }
    std::string rut() const { return dir / "out/139c004d.rut"; }

    // Receives a request with this content and processes it (the server made when missing).
    void serve(const std::string& request, std::uint32_t ourFlags = 0,
               const std::optional<std::string>& password = std::nullopt) {
        if (!server) make();
        writeFile(requestPath(), request);
        std::FILE* inp = std::tmpfile();
        std::fprintf(inp, "%s\n%s 1234 extra\n", (dir / "in/0000abcd.pkt").c_str(),
                     requestPath().c_str());
        server->resetLimits();
        server->processRequest(password, ourFlags, inp);
        std::fclose(inp);
    }

    // The message text of the R packet.
    std::string messageText() const {
        const std::string p = readFile(rut());
        if (p.size() < 58 + 14 + 20) return {};
        std::size_t off = 58 + 14 + 20;
        for (int i = 0; i < 3; ++i)
            off = p.find('\0', off) + 1;
        return p.substr(off, p.find('\0', off) - off);
    }
    // The body the server gave (between the kludges and the limits table or tear line).
    std::string body() const {
        const std::string t = messageText();
        std::size_t b = t.find("\r\n", t.find("\x01PID:"));
        if (b == std::string::npos) return "<no reply>";
        b += 4;
        std::size_t e = t.find("\r\n\r\nThe following limits are active");
        if (e == std::string::npos) e = t.rfind("\r\n\r\n--- ");
        return t.substr(b, e - b);
    }
    bool hasLimitsTable() const {
        return messageText().find("The following limits are active") != std::string::npos;
    }
};

// One answered file as the reply shows it: name and size in 32 columns.
inline std::string fileRow(const std::string& name, long long size) {
    char buf[320];
    std::snprintf(buf, sizeof buf, "%-12s %11lld", name.c_str(), size);
    std::string s = buf;
    if (s.size() < 32) s.append(32 - s.size(), ' ');
    return s;
}

} // namespace kolok::mftest
