// Process items against a session's received-files list: which items run, how often, with
// which file, and their log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "mailflow/process_items.h"
#include "platform/cp866.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using kolok::test::RecordingLog;
using kolok::test::TempDir;

namespace {

struct Call {
    std::string text;
    std::optional<std::string> name;
    std::uint32_t elapsed;
    std::string address;
    RunMode mode;
};

class Recorder : public CommandRunner {
  public:
    void buildCommand(const std::string& text, const std::optional<std::string>& name,
                      std::uint32_t elapsed, const FIDOAddress* address, RunMode mode) override {
        calls.push_back({text, name, elapsed, address ? address->text() : "", mode});
    }
    std::vector<Call> calls;
};

// A received-files list as the receiver leaves it (written, position at the end).
std::FILE* listOf(const std::vector<std::string>& paths) {
    std::FILE* f = std::tmpfile();
    for (const std::string& p : paths)
        std::fprintf(f, "%s\n", p.c_str());
    return f;
}

std::vector<std::string> names(const std::vector<Call>& calls) {
    std::vector<std::string> r;
    for (const Call& c : calls)
        r.push_back(c.name.value_or("-"));
    return r;
}

const std::vector<std::string> kReceived = {
    "/in/0000abcd.pkt", "/in/0000abce.PKT", "/in/00aa11bb.mo0",
    "/in/00aa11bb.MO1", "/in/files.req",    "/in/FILES.REQ",
    "/in/readme.txt",   "/in/00aa11bb.tu3", "",
};

TEST(ProcessInbound, WhichItemsRunWithWhichFile) {
    struct Case {
        const char* what;
        SessionItem item;
        bool once;
        std::vector<std::string> ran;
    } cases[] = {
        {"NetMail: once, the first packet",
         SessionItem(3, 1, std::nullopt, "toss"),
         false,
         {"/in/0000abcd.pkt"}},
        {"ArcMail: the first bundle",
         SessionItem(4, 1, std::nullopt, "unpack"),
         false,
         {"/in/00aa11bb.mo0"}},
        {"Files: the first other file",
         SessionItem(5, 1, std::nullopt, "files"),
         false,
         {"/in/readme.txt"}},
        {"Mask Multi: every Monday bundle",
         SessionItem(2, 1, "\\.[Mm][Oo][0-9]$", "x"),
         false,
         {"/in/00aa11bb.mo0", "/in/00aa11bb.MO1"}},
        {"Mask Once: the first only",
         SessionItem(2, 1, "\\.[Mm][Oo][0-9]$", "x"),
         true,
         {"/in/00aa11bb.mo0"}},
        {"File: name without regard to case",
         SessionItem(1, 1, "FILES.REQ", "x"),
         false,
         {"/in/files.req", "/in/FILES.REQ"}},
        {"File: whole names only", SessionItem(1, 1, "files", "x"), false, {}},
        {"Mask that does not compile never matches", SessionItem(2, 1, "(", "x"), false, {}},
    };
    for (Case& c : cases) {
        RecordingLog log;
        Recorder runner;
        ProcessItems items(log, runner, {}, {}, c.once);
        std::FILE* list = listOf(kReceived);
        items.processInbound(17, FIDOAddress(2, 5020, 2), {c.item}, list);
        std::fclose(list);
        EXPECT_EQ(names(runner.calls), c.ran) << c.what;
        for (const Call& call : runner.calls) {
            EXPECT_EQ(call.elapsed, 17u);
            EXPECT_EQ(call.address, "2:5020/2");
            EXPECT_EQ(call.mode, RunMode::Wait);
        }
    }
}

TEST(ProcessInbound, ItemsRunInOrderActionsAndModes) {
    TempDir dir{"kolok-items"};
    const std::string flag = dir / "toss.flg";
    RecordingLog log;
    Recorder runner;
    std::vector<SessionItem> after = {
        SessionItem(3, 3, std::nullopt, "tosser\t-a\r\n"), // Run; control characters to blanks
        SessionItem(3, 2, std::nullopt, flag),             // Create
        SessionItem(3, 2, std::nullopt, dir / "no/such/dir/x.flg"),
        SessionItem(3, 0, std::nullopt, "x"),
        SessionItem(3, 7, std::nullopt, "x"),
        SessionItem(9, 1, std::nullopt, "x"),
        SessionItem(3, 1, std::nullopt, "last"),
    };
    ProcessItems items(log, runner, {}, after, false);
    std::FILE* list = listOf({"/in/0000abcd.pkt"});
    items.after(5, FIDOAddress(2, 5020, 2), list);
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[0].text, "tosser -a  ");
    EXPECT_EQ(runner.calls[0].mode, RunMode::Session);
    EXPECT_EQ(runner.calls[1].text, "last");
    EXPECT_TRUE(std::filesystem::exists(flag));
    const auto lines = log.utf8();
    const std::vector<std::string> expected = {
        "Создан флаг " + flag,
        "Hевозможно создать флаг `" + dir / "no/such/dir/x.flg" + "' - No such file or directory",
        "SessionItem::process -> doDo==unknownProcessItemDo",
        "SessionItem::process -> doDo==???",
        "processInbound: неизвестный ProcessItemType",
    };
    EXPECT_EQ(lines, expected);
    // The list is left positioned at its end for later writers.
    EXPECT_EQ(std::ftell(list), static_cast<long>(std::string("/in/0000abcd.pkt\n").size()));
    std::fclose(list);
}

TEST(ProcessInbound, NothingReceivedRunsNothing) {
    RecordingLog log;
    Recorder runner;
    ProcessItems items(log, runner, {SessionItem(2, 1, ".*", "x")}, {}, false);
    std::FILE* empty = std::tmpfile();
    items.online(1, FIDOAddress(2, 5020, 2), empty);
    std::FILE* blank = listOf({"", ""});
    items.online(1, FIDOAddress(2, 5020, 2), blank);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(log.lines().empty());
    std::fclose(empty);
    std::fclose(blank);
}

TEST(ProcessInbound, LongPathsAreNotCut) {
    RecordingLog log;
    Recorder runner;
    ProcessItems items(log, runner, {SessionItem(3, 1, std::nullopt, "x")}, {}, false);
    const std::string path = "/" + std::string(300, 'd') + "/0000abcd.pkt";
    std::FILE* list = listOf({path});
    items.online(1, FIDOAddress(2, 5020, 2), list);
    EXPECT_EQ(names(runner.calls), std::vector<std::string>{path});
    std::fclose(list);
}

TEST(SessionItemPrint, PrintForm) {
    std::ostringstream a, b;
    SessionItem(2, 1, ".*\\.tic", "toss %Name").printOn(a);
    SessionItem(9, 0, std::nullopt, "").printOn(b);
    EXPECT_EQ(a.str(), "{{Mask:.*\\.tic}{Action:toss %Name}{Type:Mask}{Do:Exec}}");
    EXPECT_EQ(b.str(), "{{Mask:<NULL>}{Action:<NULL>}{Type:<*Who known?*>}{Do:Unknown}}");
}

} // namespace
