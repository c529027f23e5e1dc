// The sample files of examples/: the configuration reads completely, the password file
// completes its systems and the schedule source compiles.
#include <gtest/gtest.h>

#include "config/password_file.h"
#include "core/log.h"
#include "sched/schedule.h"
#include "sched/schedule_time.h"
#include "tests/config/config_test_util.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/support/utf8_log.h"

using namespace kolok;
using namespace kolok::test;

namespace {
using QuietLog = Utf8Log;
} // namespace

TEST(Examples, SampleFilesReadCompletely) {
    Settings s;
    Messages m;
    ConfigHooks hooks;
    hooks.sink = m.sink();
    hooks.sandbox = true; // the sample's directories are not made here
    const std::string text = TempDir::readFile(sourcePath("examples/Kolok!.Ctl"));
    ASSERT_EQ(readConfigurationText("Kolok!.Ctl", text, s, hooks), 0) << m.all();
    EXPECT_EQ(m.all(), "Строка 11, коментарий: Sample configuration: virtual modem on 127.0.0.1\n");
    EXPECT_EQ(s.modem.Device, "tcp:127.0.0.1:24554");
    EXPECT_EQ(s.misc.LogCharset, "UTF-8");
    EXPECT_EQ(s.emsi.Address.size(), 2u);
    ASSERT_EQ(s.systems.size(), 1u);
    EXPECT_EQ(s.systems[0].Hidden.size(), 1u);

    Messages pm;
    applyPasswords(s.systems, readPasswordFile(sourcePath("examples/Kolok!.Pwd"),
                                               s.defaultAddress(), nullptr, pm.sink()));
    ASSERT_EQ(s.systems.size(), 2u);
    EXPECT_EQ(s.systems[0].Password, "SECRET1");
    EXPECT_EQ(s.systems[1].Mode, Hold);

    TempDir dir;
    QuietLog log;
    WallClock clock;
    ScheduleOptions options = scheduleOptions(s, nullptr);
    options.schedule = sourcePath("examples/Kolok!.Sch");
    options.compiled = dir / "Kolok!.Scc";
    Schedule schedule(log, clock, options);
    ASSERT_EQ(schedule.compileSchedule(), 0);
    EXPECT_EQ(schedule.events().size(), 3u);
}
