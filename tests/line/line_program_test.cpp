// The real mailer with the sample configuration: the line opened on the virtual modem (or a
// missing tty), the modem initialised before the main loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/cp866.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample configuration in a temporary directory, with the Modem section lines replaced.
void sampleSetup(const TempDir& dir, const std::string& device, const std::string& init) {
    for (const auto& e : std::filesystem::directory_iterator(sourcePath("examples")))
        std::filesystem::copy(e.path(), dir.path() / e.path().filename(),
                              std::filesystem::copy_options::recursive);
    std::string ctl = readFile(dir / "Kolok!.Ctl");
    ctl =
        std::regex_replace(ctl, std::regex("\n *Device [^\n]*"), "\n    Device \"" + device + "\"");
    ctl = std::regex_replace(ctl, std::regex("\n *Init [^\n]*"), "\n    Init \"" + init + "\"");
    // The sample outbound is empty: the main loop ends its first pass with this code.
    ctl = std::regex_replace(ctl, std::regex("\n *; EmptyExit [^\n]*"), "\n    EmptyExit 9");
    dir.write("Kolok!.Ctl", ctl);
}

ProgramResult runMailer(const TempDir& dir) {
    return runProgram(mailerRun(dir, {"Kolok!.Ctl"}, std::chrono::seconds(30)));
}

// The sample configuration may write its log in UTF-8 or in CP866.
bool has(const std::string& text, const char* cp866) {
    return text.find(cp866) != std::string::npos ||
           text.find(utf8FromCp866(cp866)) != std::string::npos;
}

} // namespace

TEST(LineProgram, InitialisesTheVirtualModem) {
    struct Case {
        const char* name;
        const char* init;
        int exitCode;
        bool failureLogged;
    };
    const Case cases[] = {{"modem answers OK", "ATZ^r", 9, false},
                          {"modem answers ERROR", "ATJ^r", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kolok-line");
        sampleSetup(dir, "tcp:127.0.0.1:0", c.init);
        ProgramResult r = runMailer(dir);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        std::string log = readFile(dir / "Kolok!.Log");
        EXPECT_TRUE(has(log, "Операционная Система"_cp)) << log;
        EXPECT_FALSE(has(log, "Hет доступа к поpту"_cp));
        EXPECT_EQ(has(log, "Hевозможно проинициализировать модем, стоп."_cp), c.failureLogged)
            << log;
    }
}

TEST(LineProgram, MissingTtyEndsTheRun) {
    TempDir dir("kolok-line");
    sampleSetup(dir, "/dev/kolok-no-such-tty", "ATZ^r");
    ProgramResult r = runMailer(dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(utf8FromCp866("Hевозможно откpыть поpт /dev/kolok-no-such-tty - 2"_cp)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(utf8FromCp866("Hет доступа к поpту"_cp)), std::string::npos);
    EXPECT_NE(r.out.find(utf8FromCp866("Конец, код выхода 1"_cp)), std::string::npos);
}
