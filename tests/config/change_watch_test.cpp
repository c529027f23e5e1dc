// The change watch: deleting, creating and touching a watched file are changes; only the
// first changed file in registration order is logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/change_watch.h"
#include "core/log.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/utf8_log.h"

using namespace kolok;
using namespace kolok::test;

namespace {

using RecordingLog = Utf8Log;

} // namespace

TEST(ChangeWatch, DeleteCreateAndTouchAreChanges) {
    TempDir dir;
    const std::string present = dir.write("a.ctl", "x");
    const std::string absent = dir / "later.ctl";
    ASSERT_EQ(setFileTime(present, 1700000000), 0);

    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Step> steps = {
        {"deleted", [&] { std::filesystem::remove(present); }},
        {"created", [&] { dir.write("later.ctl", "y"); }},
        {"touched", [&] { ASSERT_EQ(setFileTime(present, 1700000100), 0); }},
    };
    for (const Step& s : steps) {
        dir.write("a.ctl", "x");
        ASSERT_EQ(setFileTime(present, 1700000000), 0);
        std::filesystem::remove(absent);
        CfgFileList list;
        list.registerFile(present);
        list.registerFile(absent);
        EXPECT_EQ(list.files()[0].modificationTime(), 1700000000);
        EXPECT_EQ(list.files()[1].modificationTime(), 0);
        RecordingLog log;
        EXPECT_FALSE(list.needReRead(&log)) << s.what;
        s.act();
        EXPECT_TRUE(list.needReRead(&log)) << s.what;
        ASSERT_EQ(log.lines.size(), 1u) << s.what;
    }
}

TEST(ChangeWatch, OnlyTheFirstChangedFileIsLogged) {
    TempDir dir;
    const std::string a = dir.write("a.ctl", "1"), b = dir.write("b.ctl", "2");
    CfgFileList list;
    list.registerFile(a);
    list.registerFile(b);
    list.registerFile(a); // duplicates are kept
    EXPECT_EQ(list.size(), 3u);
    ASSERT_EQ(setFileTime(b, 1600000000), 0);
    ASSERT_EQ(setFileTime(a, 1600000000), 0);
    RecordingLog log;
    EXPECT_TRUE(list.needReRead(&log));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Файл `" + a + "' изменен, требуется перечитать"});

    std::ostringstream out;
    CfgFile f(b);
    f.printOn(out);
    EXPECT_EQ(out.str(), "{Name:" + b + "}{MTime:1600000000}\n");
    EXPECT_TRUE(CfgFile(a).isEqual(CfgFile(dir / "A.CTL")));
}
