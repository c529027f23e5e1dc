// zmx: our Zmodem, ZedZap and DirZap over standard input and output, so that scripts can run
// it against lrzsz or against itself (socat links the two programs).
//
//   zmx send [options] FILE...
//   zmx recv [options] DIR
// options: --variant zmodem|zedzap|dirzap   (default zedzap)
//          --log FILE      log through the log server into FILE
//          --debug         also the "?" trace lines (ZDebug)
//          --speed N       connect speed in bit/s for time-outs and block sizes (115200)
//          --base FILE     (recv) resume base file; without it the plain resume variant
//          --list FILE     (recv) received-files list
//          --address A     (recv) own address, for request files
// Exit code 0 when every file went through, 1 otherwise, 2 for a usage error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/log_server.h"
#include "core/log_view.h"
#include "core/mtask.h"
#include "line/modem.h"
#include "platform/fd_line.h"
#include "platform/unique_fd.h"
#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_framing.h"
#include "transfer/zmodem_receiver.h"
#include "transfer/zmodem_sender.h"

using namespace kolok;

namespace {

// Without --log the lines go nowhere: standard output is the line.
class NoLog : public Log {
  public:
    int post(std::string) override { return 0; }
};

int usage() {
    std::fprintf(stderr,
                 "usage: zmx send [--variant V] [--log FILE] [--debug] [--speed N] FILE...\n"
                 "       zmx recv [--variant V] [--base FILE] [--list FILE] [--address A]\n"
                 "                [--log FILE] [--debug] [--speed N] DIR\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode != "send" && mode != "recv") return usage();
    int variant = kZedZap;
    std::string logName, listName;
    std::uint32_t speed = 115200;
    ZmodemOptions opt;
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--variant") {
            const char* v = value();
            if (!v) return usage();
            std::string s = v;
            variant = s == "zmodem"   ? kZmodem
                      : s == "zedzap" ? kZedZap
                      : s == "dirzap" ? kDirZap
                                      : -1;
            if (variant < 0) return usage();
        } else if (a == "--log" || a == "--base" || a == "--list" || a == "--address" ||
                   a == "--speed") {
            const char* v = value();
            if (!v) return usage();
            if (a == "--log") logName = v;
            if (a == "--base") opt.BaseName = v;
            if (a == "--list") listName = v;
            if (a == "--speed") speed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
            if (a == "--address") {
                FIDOAddress addr(v, nullptr);
                if (!addr.valid) return usage();
                opt.Address.push_back(addr);
            }
        } else if (a == "--debug") {
            opt.ZDebug = true;
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.empty() || (mode == "recv" && args.size() != 1)) return usage();
    std::signal(SIGPIPE, SIG_IGN);

    LogView logView;
    std::unique_ptr<LogServer> server;
    NoLog noLog;
    Log* log = &noLog;
    if (!logName.empty()) {
        LogServerOptions lo;
        lo.LogName = logName;
        lo.console = stderr;
        server = std::make_unique<LogServer>(lo, logView);
        if (server->start() != 0) return 1;
        log = server.get();
    }

    // The descriptor line waits in poll() itself, so a waiting loop needs no extra sleep: a
    // reply is seen as soon as it arrives.
    MTask task(false);
    FdLineDevice device(0, 1);
    ModemSettings ms;
    ms.Speed = Modem::speedCodeOf(speed) ? Modem::speedCodeOf(speed) : Modem::speedCodeOf(115200);
    ms.HardFlow = false;
    Modem modem(device, ms, task, *log);
    modem.setTransferActive(true);

    TransferStats stats;
    ZFraming z(modem, *log, opt, task);
    TransferProgress progress(*log, headlessTransferView(), stats, false);
    int rc = 0;
    if (mode == "send") {
        ZSender sender(z, progress, stats);
        int n = 0;
        for (const auto& f : args) {
            int r = sender.Send_Zmodem(f, "", n, variant);
            if (r != 0) rc = 1;
            if (r == -1) break;
            ++n;
        }
        if (rc == 0 || n > 0) {
            if (sender.Send_Zmodem("", "", n ? -1 : -2, variant) != 0) rc = 1;
        }
    } else {
        ResumeBase resume(*log, opt);
        WriteBehindSink sink(*log);
        ZReceiver receiver(z, progress, stats, resume, sink);
        const UniqueFile list(listName.empty() ? nullptr : std::fopen(listName.c_str(), "a"));
        rc = receiver.Get_Zmodem(args[0], list.get(), variant, false) == 0 ? 0 : 1;
    }
    if (server) server->stop();
    return rc;
}
