// Both ends of a transfer in one test: our sender and our receiver over a memory line pair.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line/modem.h"
#include "tests/support/memory_line.h"
#include "tests/support/random_bytes.h"
#include "tests/support/tempdir.h"
#include "tests/transfer/test_ports.h"
#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_framing.h"
#include "transfer/zmodem_receiver.h"
#include "transfer/zmodem_sender.h"

namespace kolok::test {

// Two Modems over the in-memory line, both connected at 115200 bit/s.
struct LinePair {
    LinePair() : a(line.a(), settings(), task, log), b(line.b(), settings(), task, log) {}
    static ModemSettings settings() {
        ModemSettings s;
        s.Speed = Modem::speedCodeOf(115200);
        s.HardFlow = false;
        return s;
    }
    MemoryLine line;
    RecordingLog log;
    MTask task{true};
    Modem a, b;
};

struct SendEnd {
    SendEnd(Port& port, const ZmodemOptions& o)
        : opt(o), z(port, log, opt, task), progress(log, headlessTransferView(), stats, false),
          sender(z, progress, stats) {}
    RecordingLog log;
    ZmodemOptions opt;
    MTask task{true};
    TransferStats stats;
    ZFraming z;
    TransferProgress progress;
    ZSender sender;
};

struct ReceiveEnd {
    ReceiveEnd(Port& port, const ZmodemOptions& o, TransferView& view = headlessTransferView())
        : opt(o), z(port, log, opt, task, view), progress(log, view, stats, false),
          resume(log, opt), sink(log), receiver(z, progress, stats, resume, sink) {}
    RecordingLog log;
    ZmodemOptions opt;
    MTask task{true};
    TransferStats stats;
    ZFraming z;
    TransferProgress progress;
    ResumeBase resume;
    WriteBehindSink sink;
    ZReceiver receiver;
};

struct SendItem {
    std::string path;
    std::string sendAs;
};

struct PairResult {
    std::vector<int> sent; // Send_Zmodem result per file, then the end-of-batch call
    int received = 99;
};

// Runs one batch: the sender sends items, the receiver writes into inbound.
inline PairResult runBatch(LinePair& line, SendEnd& s, ReceiveEnd& r,
                           const std::vector<SendItem>& items, int variant,
                           const std::string& inbound, std::FILE* list = nullptr) {
    PairResult res;
    std::thread rx([&] { res.received = r.receiver.Get_Zmodem(inbound, list, variant, false); });
    int n = 0;
    bool failed = false;
    for (const auto& it : items) {
        int c = s.sender.Send_Zmodem(it.path, it.sendAs, n, variant);
        res.sent.push_back(c);
        if (c == -1) {
            failed = true;
            break;
        }
        ++n;
    }
    if (!failed) res.sent.push_back(s.sender.Send_Zmodem("", "", n ? -1 : -2, variant));
    rx.join();
    (void)line;
    return res;
}

inline long mtimeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

inline void setMtime(const std::string& p, long t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

} // namespace kolok::test
