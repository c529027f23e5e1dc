// The hand-off of a human caller: the BBS action with its greeting, or the good-bye, and the
// line hung up in either case.
#include "session/bbs_handoff.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/mtask.h"
#include "line/modem.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "tests/support/memory_line.h"
#include "tests/support/recording_log.h"

namespace kolok {
namespace {

struct CountingRunner : ActionRunner {
    int runs = 0;
    std::optional<std::string> params;
    int doEventKey(int position, bool persist, const SchedRecord& r) override {
        EXPECT_EQ(position, -1);
        EXPECT_FALSE(persist);
        ++runs;
        params = r.Params;
        return 0;
    }
};

std::string receive(LineDevice& end, const std::string& until) {
    std::string got;
    const std::uint64_t stop = monotonicMs() + 3000;
    std::uint8_t buf[256];
    while (monotonicMs() < stop && got.find(until) == std::string::npos) {
        long n = end.read(buf, sizeof buf);
        if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return got;
}

TEST(BbsHandoff, ActionOrGoodByeThenHangUp) {
    SchedRecord bbs;
    bbs.Action = SchedActionExec;
    bbs.Params = "bbs %Handle %Baud";
    struct Case {
        bool configured, human;
        const char* logged;
        const char* sent;
        int runs;
    } cases[] = {
        {true, true, "Звонил человек, вызов BBS", "\r\n\nLoading BBS please wait...\r\n\n", 1},
        {true, false, "Звонил человек, BBS не доступна", "\r\n\nGood bye dear friend!\r\n\n", 0},
        {false, true, "Звонил человек, BBS не доступна", "\r\n\nGood bye dear friend!\r\n\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        test::MemoryLine line;
        test::RecordingLog log;
        MTask task(true);
        ModemSettings ms;
        ms.OffHook = "v"; // the memory line drops the carrier with DTR
        Modem modem(line.a(), ms, task, log);
        CountingRunner runner;
        // The modem's answer to the hang-up, once the line has dropped.
        line.setPassWithoutCarrier(true);
        std::thread modemOk([&] {
            const std::uint64_t stop = monotonicMs() + 5000;
            while (line.carrierUp() && monotonicMs() < stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const char ok[] = "\r\nOK\r\n";
            line.b().write(reinterpret_cast<const std::uint8_t*>(ok), sizeof ok - 1);
        });
        bbsHandoff(modem, log, c.configured ? std::optional<SchedRecord>(bbs) : std::nullopt,
                   c.human, runner);
        modemOk.join();
        EXPECT_TRUE(log.hasLine(cp866FromUtf8(c.logged)));
        EXPECT_EQ(receive(line.b(), c.sent).find(c.sent), 0u);
        EXPECT_EQ(runner.runs, c.runs);
        if (c.runs) {
            EXPECT_EQ(runner.params, "bbs %Handle %Baud");
        }
        EXPECT_FALSE(line.carrierUp()); // hung up before it returned
    }
}

} // namespace
} // namespace kolok
