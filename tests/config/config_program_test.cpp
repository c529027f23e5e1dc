// The configuration reader through the real mailer: broken files stop it with their message,
// the right line number and exit code 2; the sample configuration gets to the port step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/line_lock.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

ProgramRun mailer(const TempDir& dir, std::vector<std::string> args) {
    ProgramRun r;
    r.path = binPath("kolok!2");
    r.args = std::move(args);
    r.workDir = dir.str();
    r.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb", "TZ=UTC"};
    r.timeout = std::chrono::seconds(20);
    return r;
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// The smallest usable head: both fixed sections (5 lines).
const std::string kHead = "Define Miscellaneous\nEnd\nDefine Modem\n Port 1\nEnd\n";

struct BrokenCase {
    const char* what;
    std::string config;
    std::string include; // written as inc.ctl when not empty
    std::string message; // the exact line printed
};

} // namespace

TEST(ConfigProgram, BrokenFilesStopWithTheirMessageLineAndCodeTwo) {
    const std::vector<BrokenCase> cases = {
        {"zero number", "Define Miscellaneous\n Circle 60 0\nEnd\n", "",
         "Не должно быть нуля в строке 2"},
        {"after a quoted value at a line end", "Define Modem\n Init \"AT Z\"\n Port -1\nEnd\n", "",
         "Ожидали `<Port>' нашли `-1' в строке 3"},
        {"after a line continuation", "Define Modem\n Init AT^\nZ\n Port 1k\nEnd\n", "",
         "Ожидали `<Port>' нашли `1k' в строке 4"},
        {"inside an included file", "; main\n@(inc.ctl)\nComplete.\n",
         "Define Modem\n\n Baud 12345\nEnd\n", "Неизвестная скорость `12345' в строке 3"},
        {"unknown keyword", "Define Modem\n Port 1\n Bogus 1\nEnd\n", "",
         "Не ожидали `Bogus' в строке 3"},
        {"no section start", "\n\nHello\n", "",
         "Вместо `Hello' ожидалось `Define/Complete.' в строке 3"},
        {"unknown section", "Define Foo\nEnd\n", "",
         "Вместо `Foo' ожидалось `Section/Address' в строке 1"},
        {"end of file inside a section", "Define Modem\n Port 1\n", "",
         "Не ожидали `EOF' в строке 3"},
        {"end of file inside a value", "Define Modem\n Port", "",
         "Ожидали `<Port>' нашли EOF в строке 2"},
        {"include ending inside a section", "@(inc.ctl)\n Port 1\nEnd\nComplete.\n",
         "Define Modem\n", "Не ожидали `EOF' в строке 1"},
        {"no port", "Define EMSI\n Address 2:5020/1\nEnd\n", "", "Ошибка: Порт не указан!"},
        {"no address", kHead, "", "Ошибка: Адрес не указан!"},
        {"system before the Modem section", "Define Miscellaneous\nEnd\nDefine 2:5020/1\nEnd\n", "",
         "Ошибка: Miscellenous и Modem ожидалось перед строкой 3"},
        {"system after a second Miscellaneous section",
         kHead + "Define Miscellaneous\nEnd\nDefine 2:5020/1\nEnd\n", "",
         "Ошибка: Miscellenous и Modem ожидалось перед строкой 8"},
        {"Yes/No", "Define Miscellaneous\n ZDebug Maybe\nEnd\n", "",
         "Вместо `Maybe' ожидалось `Yes/No' в строке 2"},
        {"time window", "Define Miscellaneous\n ZMH 25:00-26:00\nEnd\n", "",
         "`25:00-26:00' неверное время в строке 2"},
        {"system time window", kHead + "Define 2:5020/1\n Time 8:00\nEnd\n", "",
         "Неверное время `8:00' в строке 7"},
        {"OutBound with an extension", "Define Miscellaneous\n OutBound out.box 2\nEnd\n", "",
         "Строка 2, в OutBound не допускается расширения файла"},
        {"colour out of range", "Define Video\n Status 256\nEnd\n", "",
         "Вместо `256' ожидалось `число в диапазоне 1-255' в строке 2"},
        {"Hidden without a phone", kHead + "Define 2:5020/1\n Hidden\n  Dial ATD\n End\nEnd\n", "",
         "Строка 9, не задан номер телефона"},
        {"unknown key name", "Define KEYS\n\n ctrl-f13 ReScan\nEnd\n", "",
         "Вместо `ctrl-f13' ожидался код клавиши в стpоке 3"},
        {"bad action address", "Define KEYS\n alt-p Poll Crash 2:x\nEnd\n", "",
         "Hевеpный адpес `2:x' в стpоке 2"},
        {"flag without the Flags directory", "Define Process\n Flag now.flg ReScan\nEnd\n", "",
         "В стpоке 2 задан флаг в каталоге `Flags', а это каталог не опpеделен или"},
        {"bad regular expression", "Define Calls\n Exept\n Address \"(a\"\nEnd\n", "",
         "Hевеpное pегуляpное выpажение `(a' в стpоке 3 - unmatched ()"},
        {"process item kind", "Define Process\n After Mail Exec x\nEnd\n", "",
         "Ожидалось File/Mask/NetMail/ArcMail/Files вместо `Mail' в стpоке 2"},
    };
    for (const BrokenCase& c : cases) {
        TempDir dir;
        dir.write("Kolok!.Ctl", c.config);
        if (!c.include.empty()) dir.write("inc.ctl", c.include);
        ProgramResult r = runProgram(mailer(dir, {"Kolok!.Ctl"}));
        ASSERT_FALSE(r.timedOut) << c.what;
        EXPECT_EQ(r.exitCode, 2) << c.what;
        EXPECT_TRUE(has(r.out, "\n" + c.message + "\n")) << c.what << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "Ошибка в файле конфигурации. Стоп :-(\n")) << c.what;
        EXPECT_TRUE(has(r.out, "Конец, код выхода 2\n")) << c.what;
    }
}

TEST(ConfigProgram, MissingFileAndIncludeMessages) {
    TempDir dir;
    ProgramResult r = runProgram(mailer(dir, {"nothere.ctl"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.out, "Чтение `nothere.ctl'\n"));
    EXPECT_TRUE(has(r.out, "Не могу открыть `nothere.ctl' - No such file or directory\n")) << r.out;

    dir.write("Kolok!.Ctl", "@(inc.ctl)\n@(gone.ctl)\nComplete.\n");
    dir.write("inc.ctl", "; nothing but a comment\n\n");
    r = runProgram(mailer(dir, {"Kolok!.Ctl"}));
    EXPECT_TRUE(has(r.out, "Строка 1, обрабатываем файл `inc.ctl'\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Строка 3, возврат в предыдущий файл\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Строка 2, не могу открыть `gone.ctl' - No such file or directory\n"))
        << r.out;
}

TEST(ConfigProgram, LogFileHeldByAnotherLineStops) {
    TempDir dir;
    dir.write(
        "Kolok!.Ctl",
        "Define Miscellaneous\n LogName held.log\nEnd\nDefine Modem\n Port 1\nEnd\nComplete.\n");
    LineLocks other; // this test process stands for the other line
    ASSERT_EQ(other.claim(dir / "held.log"), ClaimResult::Taken);
    ProgramResult r = runProgram(mailer(dir, {"Kolok!.Ctl"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(has(r.out, "Файл `held.log' используется дpугой линией.\n")) << r.out;
}

TEST(ConfigProgram, SampleConfigurationReachesThePortStep) {
    TempDir dir;
    for (const char* f : {"Kolok!.Ctl", "Kolok!.Pwd", "Kolok!.Sch"})
        std::filesystem::copy_file(sourcePath(std::string("examples/") + f), dir / f);
    // A device that never opens, so the run stops at the port whatever line is built.
    std::string config = TempDir::readFile(dir / "Kolok!.Ctl");
    const std::string device = "\"tcp:127.0.0.1:24554\"";
    const auto at = config.find(device);
    ASSERT_NE(at, std::string::npos);
    config.replace(at, device.size(), "\"" + (dir / "no-such-tty") + "\"");
    dir.write("Kolok!.Ctl", config);

    ProgramResult r = runProgram(mailer(dir, {"Kolok!.Ctl"}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(has(r.out, "Чтение `Kolok!.Ctl'\n")) << r.out;
    EXPECT_TRUE(has(r.out, "коментарий: Sample configuration")) << r.out;
    EXPECT_FALSE(has(r.out, "Ошибка")) << r.out;
    EXPECT_TRUE(has(r.out, "Конец, код выхода 1\n")) << r.out;
    // The password file is read after the schedule, which comes after the port.
    EXPECT_FALSE(has(r.out, "Обpаботка Kolok!.Pwd\n")) << r.out;
    // The port is opened when the Modem section ends, before the log is up: the failure is
    // printed on standard output.
    EXPECT_TRUE(has(r.out, "Hевозможно откpыть поpт " + (dir / "no-such-tty") + " - 2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Hет доступа к поpту\n")) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "inbound/5020.1"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "outbound"));
}
