// Command lines of outside programs: word splitting, the tokens, and values that must reach
// the program as one literal argument whatever they contain.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "mailflow/command_line.h"
#include "mailflow/external_programs.h"
#include "mailflow/outbound.h"
#include "mailflow/process_items.h"
#include "platform/cp866.h"
#include "platform/process.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using kolok::test::RecordingLog;
using kolok::test::TempDir;

namespace {

TEST(CommandWords, SplitAtEveryBlank) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Tosser.Cmd  %Address", {"Tosser.Cmd", "", "%Address"}},
        {" a", {"", "a"}},
        {"a ", {"a"}},
        {"a  ", {"a", ""}},
        {"", {}},
        {" ", {""}},
        {"tosser.exe -a", {"tosser.exe", "-a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitCommandWords(c.text), c.words) << '"' << c.text << '"';
}

struct TokenCase {
    const char* text;
    std::string command; // the text after "-c"
};

class CommandTokens : public ::testing::Test {
  protected:
    std::string run(const std::string& text, const Outbound* out) {
        std::vector<std::string> list = commandArguments(expandCommandWords(text, facts, out), {});
        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0], "/bin/sh");
        EXPECT_EQ(list[1], "-c");
        return list[2];
    }
    TempDir dir{"kolok-cmd"};
    RecordingLog log;
    FIDOAddress node{2, 5020, 1};
    CommandFacts facts;
    void SetUp() override {
        facts.port = "/dev/ttyS0";
        facts.handle = 7;
        facts.baud = 33600;
        facts.address = &node;
        facts.elapsed = 42;
        facts.name = "/var/in/0000abcd.pkt";
    }
};

TEST_F(CommandTokens, EachTokenTable) {
    Outbound out(OutboundOptions{dir / "out/", 2, dir / "boxes/"}, log);
    const std::string notGiven = std::string("'") + notGivenText() + "'";
    const TokenCase cases[] = {
        {"Tosser.Cmd  %Address", "Tosser.Cmd '' 2:5020/1"},
        {"run %Port %Handle %Baud", "run /dev/ttyS0 7 33600"},
        {"x %PORT %handle", "x /dev/ttyS0 7"},
        {"x %Elapsed %Name", "x 42 /var/in/0000abcd.pkt"},
        {"x %List", "x " + dir / "out/139c0001.qlo"},
        {"x %Box", "x " + dir / "boxes/024ss001.00"},
        {"x a%Name %Names", "x a%Name %Names"},         // only whole words are tokens
        {"toss | grep x > log", "toss | grep x > log"}, // the operator's own shell syntax
    };
    for (const TokenCase& c : cases)
        EXPECT_EQ(run(c.text, &out), c.command) << c.text;

    // Without TBoxes, or without an outbound, the values cannot be formed.
    Outbound noBoxes(OutboundOptions{dir / "out/", 2, ""}, log);
    EXPECT_EQ(run("x %Box", &noBoxes), "x " + notGiven);
    EXPECT_EQ(run("x %List %Temp %Box", nullptr),
              "x " + notGiven + " " + notGiven + " " + notGiven);
    // Schedule actions have no file.
    facts.name.reset();
    EXPECT_EQ(run("x %Name", &out), "x '*not available*'");
}

TEST_F(CommandTokens, TempIsAFreeNameInTheNodesDirectory) {
    std::filesystem::create_directories(dir / "out");
    Outbound out(OutboundOptions{dir / "out/", 2, ""}, log);
    const std::string a = run("x %Temp", &out), b = run("x %Temp", &out);
    EXPECT_NE(a, b);
    const std::string path = a.substr(2);
    EXPECT_EQ(path.rfind(dir / "out/", 0), 0u) << path;
    EXPECT_FALSE(std::filesystem::exists(path)); // created, closed and deleted
}

TEST(CommandArguments, ComspecInFront) {
    EXPECT_EQ(commandArguments({"tosser.exe", "-a"}, std::string("/bin/bash")),
              (std::vector<std::string>{"/bin/bash", "-c", "tosser.exe -a"}));
    EXPECT_EQ(joinArguments(commandArguments({"tosser.exe", "-a"}, std::nullopt)),
              "/bin/sh -c tosser.exe -a");
}

// A received file's name reaches the program as one argument, exactly, and nothing else runs.
TEST(CommandHostileNames, OneLiteralArgument) {
    TempDir dir{"kolok-hostile"};
    const std::string args = dir / "args", marker = dir / "pwned";
    const std::string script = dir.write("show.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" > " + args +
                                                        "\nprintf '%s' \"$1\" >> " + args + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string names[] = {
        "x;touch " + marker,
        "a|touch " + marker,
        "`touch " + marker + "`",
        "$(touch " + marker + ")",
        "it's \"quoted\" 'twice'",
        "two\nlines; touch " + marker,
        "-rf --help",
        "*",
        "~",
        "$HOME ${PATH} \\n",
        "a b\tc",
        "'",
        "", // an empty name is still one (empty) argument
    };
    for (const std::string& name : names) {
        CommandFacts facts;
        facts.name = name;
        ProgramStart start;
        start.args = commandArguments(expandCommandWords(script + " %Name", facts, nullptr), {});
        int status = -1;
        ASSERT_EQ(runProgramAndWait(start, &status), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        EXPECT_EQ(dir.read("args"), "1\n" + name) << name;
        EXPECT_FALSE(std::filesystem::exists(marker)) << name;
    }
}

} // namespace

namespace {

// The same through the process items: received files with such names (as lines of the
// received-files list) each run the item once, with the path as the one argument.
TEST(CommandHostileNames, ProcessItemsRunEachNameAsOneArgument) {
    TempDir dir{"kolok-hostile-items"};
    const std::string marker = dir / "pwned";
    const std::string script = dir.write(
        "show.sh", "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> " + dir / "runs" + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::vector<std::string> names = {
        "x;touch " + marker,
        "a|touch " + marker,
        "`touch " + marker + "`",
        "$(touch " + marker + ")",
        "it's \"quoted\"",
        "-rf --help",
        "*",
        "a  b",
    };
    std::FILE* list = std::tmpfile();
    for (const std::string& n : names)
        std::fprintf(list, "%s\n", (dir / "in/" + n).c_str());
    RecordingLog log;
    ExternalPrograms programs(log, nullptr, nullptr, noProgramHost(),
                              ExternalOptions{"", [] { return std::nullopt; }});
    ProcessItems items(log, programs, {SessionItem(2, 1, ".*", script + " %Name")}, {}, false);
    items.online(3, FIDOAddress(2, 5020, 2), list);
    std::fclose(list);
    std::string expected;
    for (const std::string& n : names)
        expected += "1 " + dir / "in/" + n + "\n";
    EXPECT_EQ(dir.read("runs"), expected) << log.utf8Text();
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
