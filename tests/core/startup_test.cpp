#include <gtest/gtest.h>

#include <signal.h>

#include "platform/cp866.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

std::string utf8(const char* cp) {
    return utf8FromCp866(cp);
}

ProgramRun mailer(const TempDir& dir, std::vector<std::string> args) {
    ProgramRun r;
    r.path = binPath("kolok!2");
    r.args = std::move(args);
    r.workDir = dir.str();
    r.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb"};
    r.timeout = std::chrono::seconds(20);
    return r;
}

} // namespace

TEST(ProgramRunner, CapturesOutputStatusAndTimeOut) {
    ProgramRun sh;
    sh.path = "/bin/sh";
    sh.args = {"-c", "echo out; echo err >&2; pwd; echo $KOLOK_X; exit 7"};
    TempDir dir;
    sh.workDir = dir.str();
    sh.env = {"KOLOK_X=x1"};
    ProgramResult r = runProgram(sh);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_NE(r.out.find("out\n"), std::string::npos);
    EXPECT_NE(r.out.find("x1\n"), std::string::npos);

    sh.args = {"-c", "exec sleep 30"};
    sh.timeout = std::chrono::milliseconds(300);
    r = runProgram(sh);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Mailer, MissingConfigurationEndsWithCodeTwo) {
    TempDir dir;
    ProgramResult r = runProgram(mailer(dir, {"missing.ctl"}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find(utf8("Ошибка в файле конфигурации. Стоп :-("_cp)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(utf8("Конец, код выхода 2"_cp)), std::string::npos) << r.out;
}
