// The command lines of both programs as a sysop types them: configuration names in any case,
// relative and absolute, help and version texts, missing files, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok::test;

namespace {

// Reaches the main loop on the virtual modem and ends its first pass (empty outbound) with 7.
const char* kRunsConfig =
    "Define Miscellaneous\n Circle 2 1\n LogName Kolok!.Log\n"
    " InBound ./inbound\n OutBound ./out 2\n Flags ./flags\n EmptyExit 7\nEnd\n"
    "Define Modem\n Port 1\n Device \"tcp:127.0.0.1:0\"\n Init \"ATZ^r\"\nEnd\n"
    "Define EMSI\n Address 2:5020/9999\nEnd\nComplete.\n";
const char* kBrokenConfig = "Define Nonsense\nComplete.\n";

struct Case {
    const char* name;
    const char* program; // "kolok!2" or "klk!ndl"
    std::vector<std::pair<const char*, const char*>> files;
    std::vector<std::string> args; // "@" at the start stands for the directory's absolute path
    int exitCode;                  // -1: not checked
    std::vector<const char*> out;  // texts on standard output (UTF-8)
    std::vector<const char*> notOut = {};
    const char* err = nullptr; // a text on standard error
};

} // namespace

TEST(CommandLine, BothProgramsAsTyped) {
    // clang-format off
    const Case cases[] = {
        {"lower-case name", "kolok!2", {{"kolok.ctl", kRunsConfig}}, {"kolok.ctl"}, 7,
         {"Конец, код выхода 7"}, {"Ошибка в файле конфигурации"}},
        {"mixed case in a folder", "kolok!2", {{"etc/My-Node.Conf", kRunsConfig}},
         {"etc/My-Node.Conf"}, 7, {"Конец, код выхода 7"}},
        {"absolute name", "kolok!2", {{"etc/my-node.conf", kRunsConfig}},
         {"@/etc/my-node.conf"}, 7, {"Конец, код выхода 7"}},
        {"no such name: found in another case", "kolok!2", {{"Line1.Ctl", kRunsConfig}},
         {"LINE1.CTL"}, 7, {"Конец, код выхода 7"}},
        {"the name as given before another case", "kolok!2",
         {{"a.ctl", kRunsConfig}, {"A.ctl", kBrokenConfig}}, {"a.ctl"}, 7, {"Конец, код выхода 7"}},
        {"the other file of the pair", "kolok!2",
         {{"a.ctl", kRunsConfig}, {"A.ctl", kBrokenConfig}}, {"A.ctl"}, 2,
         {"Ошибка в файле конфигурации"}},
        {"missing configuration", "kolok!2", {}, {"none.ctl"}, 2,
         {"Ошибка в файле конфигурации. Стоп", "Конец, код выхода 2"}},
        {"default name missing", "kolok!2", {}, {}, 2, {"Ошибка в файле конфигурации"}},
        {"--help", "kolok!2", {}, {"--help"}, 0,
         {"Использование: kolok!2", "Коды выхода", "share/doc/kolok/examples", "SIGTERM"},
         {"Конец, код выхода"}},
        {"-h", "kolok!2", {}, {"-h"}, 0, {"Использование: kolok!2"}},
        {"--version", "kolok!2", {}, {"--version"}, 0, {"The Kolok! V1.0 Linux Rev. bI200"},
         {"Конец, код выхода", "Время"}},
        {"-V", "kolok!2", {}, {"-V"}, 0, {"V1.0 Linux Rev. bI200"}},
        {"dump is not there yet", "kolok!2", {{"kolok.ctl", kRunsConfig}}, {"kolok.ctl", "dump"},
         1, {"Диагностический дамп в этой версии недоступен", "Конец, код выхода 1"}},
        {"indexer --help", "klk!ndl", {}, {"--help"}, 0,
         {"Usage: klk!ndl", "-xZONES", "-mNUMBER", "-q ", "NODELIST.123", "Exit status"}},
        {"indexer -h", "klk!ndl", {}, {"-h"}, 0, {"Usage: klk!ndl", "-xZONES"}},
        {"indexer --version", "klk!ndl", {}, {"--version"}, 0, {"NodeList indexer. V1.1"}},
        {"indexer -V", "klk!ndl", {}, {"-V"}, 0, {"V1.1"}, {"Memory for"}},
        {"indexer without names", "klk!ndl", {}, {}, 1, {"Usage: klk!ndl"}},
        {"indexer, missing nodelist", "klk!ndl", {}, {"-q", "nolist"}, 4,
         {"index not written"}, {}, "nolist: No such file or directory"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kolok-cmdline");
        for (const auto& [name, text] : c.files)
            dir.write(name, text);
        ProgramRun run;
        run.path = binPath(c.program);
        for (std::string a : c.args) {
            if (!a.empty() && a[0] == '@') a = dir.str() + a.substr(1);
            run.args.push_back(a);
        }
        run.workDir = dir.str();
        run.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
        run.timeout = std::chrono::seconds(30);
        const ProgramResult r = runProgram(run);
        ASSERT_TRUE(r.exited()) << r.out << r.err;
        if (c.exitCode >= 0) {
            EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        }
        for (const char* t : c.out) {
            EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
        }
        for (const char* t : c.notOut) {
            EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << r.out;
        }
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}
