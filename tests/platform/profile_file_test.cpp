#include "platform/profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "tests/support/tempdir.h"

namespace kolok {
namespace {

using test::TempDir;

TEST(ProfileText, ReadsTheApplicationsSection) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        ProfileValues values;
    } const cases[] = {
        {"plain section", "[App]\nA=1\nB=two words \n", true, {{"A", "1"}, {"B", "two words "}}},
        {"other sections are passed over",
         "[Other]\nA=9\n[App]\nB=2\n[More]\nA=8\n",
         true,
         {{"B", "2"}}},
        {"CR LF lines, blanks around the key and the section name",
         "[ App ]\r\n A =x\r\n",
         true,
         {{"A", "x"}}},
        {"comments and blank lines", "; c\n# d\n\n[App]\n;A=1\nB=\n", true, {{"B", ""}}},
        {"escapes", "[App]\nA=a\\\\b\\nc\\r\n", true, {{"A", "a\\b\nc\r"}}},
        {"the last of two wins", "[App]\nA=1\nA=2\n", true, {{"A", "2"}}},
        {"a value may hold = and [", "[App]\nA=x=[y]\n", true, {{"A", "x=[y]"}}},
        {"no section: nothing", "A=1\n", true, {}},
        {"empty text", "", true, {}},
        {"a line without =", "[App]\nA\n", false, {}},
        {"an empty key", "[App]\n=1\n", false, {}},
        {"an unclosed section", "[App\nA=1\n", false, {}},
        {"an unknown escape", "[App]\nA=\\t\n", false, {}},
        {"a backslash at the end", "[App]\nA=x\\\n", false, {}},
        {"a NUL byte", std::string("[App]\nA=1\0\n", 11), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileValues v{{"Kept", "yes"}};
        EXPECT_EQ(parseProfile(c.text, "App", v), c.ok);
        ProfileValues expect = c.values;
        if (c.ok) expect["Kept"] = "yes"; // values not in the text stay
        if (!c.ok) expect = {{"Kept", "yes"}};
        EXPECT_EQ(v, expect);
    }
}

TEST(ProfileText, WrittenValuesReadBack) {
    const ProfileValues v{{"A", ""}, {"B", " lead and trail "}, {"C", "x\\y\nz\r"}, {"D", "ДА"}};
    ProfileValues back;
    ASSERT_TRUE(parseProfile(formatProfile("Kolok! Mailer", v), "Kolok! Mailer", back));
    EXPECT_EQ(back, v);
}

TEST(ProfileFile, PathFromTheEnvironment) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
    ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(userProfilePath(), "/x/cfg/kolok/profile.ini");
    ::setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored
    EXPECT_EQ(userProfilePath(), "/h/.config/kolok/profile.ini");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(userProfilePath(), "/h/.config/kolok/profile.ini");
    ::unsetenv("HOME");
    EXPECT_EQ(userProfilePath(), "");
    if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    if (home) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(ProfileFile, WrittenSafelyAndReadBack) {
    TempDir tmp;
    const std::string path = tmp / "cfg/kolok/profile.ini";
    int error = -1;
    ProfileValues v{{"PollAddress", "2:5020/1"}}, read;
    EXPECT_EQ(readProfileFile(path, "App", read, error), ProfileRead::Missing);
    ASSERT_EQ(writeProfileFile(path, "App", v, error), ProfileWrite::Ok);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "cfg/kolok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((tmp / "cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readProfileFile(path, "App", read, error), ProfileRead::Ok);
    EXPECT_EQ(read, v);
    // Only the profile is left in its directory: no temporary beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "cfg/kolok"))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(ProfileFile, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    TempDir tmp;
    const std::string victim = tmp.write("victim", "keep me");
    std::filesystem::create_directories(tmp / "cfg");
    ASSERT_EQ(::symlink(victim.c_str(), (tmp / "cfg/profile.ini").c_str()), 0);
    int error = 0;
    ASSERT_EQ(writeProfileFile(tmp / "cfg/profile.ini", "App", {{"A", "1"}}, error),
              ProfileWrite::Ok);
    EXPECT_EQ(tmp.read("victim"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(tmp / "cfg/profile.ini"));
    EXPECT_EQ(tmp.read("cfg/profile.ini"), "[App]\nA=1\n");
}

TEST(ProfileFile, FailuresAreTold) {
    TempDir tmp;
    tmp.write("file", "x");
    int error = 0;
    ProfileValues v;
    // A file where the directory should be: even root cannot write there.
    EXPECT_EQ(writeProfileFile(tmp / "file/kolok/profile.ini", "App", {{"A", "1"}}, error),
              ProfileWrite::NoDirectory);
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(readProfileFile(tmp / "file/kolok/profile.ini", "App", v, error),
              ProfileRead::Unreadable);
    EXPECT_EQ(error, ENOTDIR);
    // A directory at the file's name, a damaged and an oversized file.
    std::filesystem::create_directories(tmp / "dir.ini");
    EXPECT_EQ(readProfileFile(tmp / "dir.ini", "App", v, error), ProfileRead::Damaged);
    EXPECT_EQ(readProfileFile(tmp.write("bad.ini", "[App]\nnonsense\n"), "App", v, error),
              ProfileRead::Damaged);
    EXPECT_EQ(
        readProfileFile(tmp.write("big.ini", std::string(kProfileLimit + 1, '#')), "App", v, error),
        ProfileRead::Damaged);
    EXPECT_TRUE(v.empty());
}

} // namespace
} // namespace kolok
