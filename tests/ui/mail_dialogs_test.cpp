#include "ui/mail_dialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp866.h"
#include "tests/support/memory_dialog_host.h"
#include "tests/support/recording_log.h"
#include "tests/support/tempdir.h"
#include "ui/dialog.h"
#include "ui/profile.h"

namespace kolok::ui {
namespace {

using test::keys;
using test::MemoryDialogHost;
using test::RecordingLog;
using test::TempDir;
namespace pc = test::pc;

// ---- the profile ----

TEST(Profile, ValuesSavedAreRestoredByAnotherRun) {
    TempDir tmp;
    RecordingLog log;
    Profile a(log, tmp / "cfg/kolok/profile.ini");
    RememberedValues& v = a.values();
    v.TerminalNumber = "123-45-67";
    v.CaptureName = "screen.cap";
    v.TerminalTransmitName = "/tmp/x y.txt";
    v.PollAddress = "2:5020/1";
    v.PollFlavour = 0;
    v.SendAddress = "2:5020/2";
    v.SendFile = "a\\b";
    v.SendFlavour = 3;
    v.GetAddress = "2:5020/3.4";
    v.GetFile = "FILES";
    v.GetFlavour = 1;
    a.profileStore(true);
    Profile b(log, tmp / "cfg/kolok/profile.ini");
    b.profileStore(false);
    const RememberedValues& r = b.values();
    EXPECT_EQ(r.TerminalNumber, "123-45-67");
    EXPECT_EQ(r.CaptureName, "screen.cap");
    EXPECT_EQ(r.TerminalTransmitName, "/tmp/x y.txt");
    EXPECT_EQ(r.PollAddress, "2:5020/1");
    EXPECT_EQ(r.PollFlavour, 0);
    EXPECT_EQ(r.SendAddress, "2:5020/2");
    EXPECT_EQ(r.SendFile, "a\\b");
    EXPECT_EQ(r.SendFlavour, 3);
    EXPECT_EQ(r.GetAddress, "2:5020/3.4");
    EXPECT_EQ(r.GetFile, "FILES");
    EXPECT_EQ(r.GetFlavour, 1);
    EXPECT_TRUE(log.lines().empty()) << log.utf8Text();
}

TEST(Profile, FirstStartWithoutAFileLogsEveryKeyAndKeepsTheDefaults) {
    TempDir tmp;
    RecordingLog log;
    Profile p(log, tmp / "none/profile.ini");
    p.profileStore(false);
    EXPECT_EQ(log.lines().size(), 11u) << log.utf8Text();
    EXPECT_TRUE(log.contains("Hевозможно восстановить номеp телефона"_cp));
    EXPECT_TRUE(log.contains("Hевозможно восстановить флавоp запpоса"_cp));
    EXPECT_EQ(p.values().CaptureName, "Kolok!.Cap");
    EXPECT_EQ(p.values().PollFlavour, 1);
    EXPECT_EQ(p.values().SendFlavour, 2);
    EXPECT_EQ(p.values().GetFlavour, 2);
}

TEST(Profile, DamagedOrPartialProfiles) {
    struct Case {
        const char* name;
        std::string text;
        int failedKeys;
        const char* fileLine; // UTF-8, or none
        std::string pollAddress;
        std::int32_t pollFlavour;
    } const cases[] = {
        {"not a profile", "[Kolok! Mailer]\nthis is no value\n", 11, "испоpчен", "", 1},
        {"another program's section only", "[Other]\nPollAddress=1:1/1\n", 11, nullptr, "", 1},
        {"two keys, one of them bad", "[Kolok! Mailer]\nPollAddress=2:5020/77\nPollFlavour=crash\n",
         10, nullptr, "2:5020/77", 1},
        {"a number too big for 32 bits", "[Kolok! Mailer]\nPollFlavour=4294967296\n", 11, nullptr,
         "", 1},
        {"a text longer than its buffer is cut",
         "[Kolok! Mailer]\nPollAddress=" + std::string(70, '9') + "\nPollFlavour=2\n", 9, nullptr,
         std::string(64, '9'), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RecordingLog log;
        Profile p(log, tmp.write("profile.ini", c.text));
        p.profileStore(false);
        EXPECT_EQ(log.count("Hевозможно восстановить "_cp), c.failedKeys) << log.utf8Text();
        if (c.fileLine) {
            EXPECT_TRUE(log.contains(cp866FromUtf8(c.fileLine)));
        }
        EXPECT_EQ(p.values().PollAddress, c.pollAddress);
        EXPECT_EQ(p.values().PollFlavour, c.pollFlavour);
        EXPECT_EQ(p.values().CaptureName, "Kolok!.Cap");
    }
    // Each key is named by its description.
    TempDir tmp;
    RecordingLog log;
    Profile p(log, tmp.write("profile.ini", "[Kolok! Mailer]\n"));
    p.profileStore(false);
    EXPECT_TRUE(log.hasLine("Hевозможно восстановить номеp телефона"_cp));
    EXPECT_TRUE(log.hasLine("Hевозможно восстановить флавоp запpоса"_cp));
}

TEST(Profile, UnwritableDirectoryIsLoggedAndTheValuesStay) {
    TempDir tmp;
    tmp.write("file", "x");
    RecordingLog log;
    Profile p(log, tmp / "file/kolok/profile.ini");
    p.values().PollAddress = "2:5020/1";
    p.profileStore(true);
    EXPECT_EQ(log.count("Hевозможно сохpанить "_cp), 11) << log.utf8Text();
    EXPECT_TRUE(log.hasLine("Hевозможно сохpанить адpес звонка"_cp));
    EXPECT_TRUE(log.contains("Hевозможно записать `"_cp));
    EXPECT_EQ(p.values().PollAddress, "2:5020/1");
    // Reading there fails as well, and the value in memory is kept.
    log.clear();
    p.profileStore(false);
    EXPECT_EQ(log.count("Hевозможно восстановить "_cp), 11);
    EXPECT_EQ(p.values().PollAddress, "2:5020/1");
}

TEST(Profile, NoHomeDirectory) {
    RecordingLog log;
    Profile p(log, "");
    p.profileStore(false);
    p.profileStore(true);
    EXPECT_EQ(log.count("Hевозможно восстановить "_cp), 11);
    EXPECT_EQ(log.count("Hевозможно сохpанить "_cp), 11);
}

// ---- the dialogs ----

struct Generated {
    std::string kind, address, file;
    int flavour;
    bool operator==(const Generated&) const = default;
    friend void PrintTo(const Generated& g, std::ostream* os) {
        *os << g.kind << " " << g.address << " " << g.file << " " << g.flavour;
    }
};

struct Rig {
    TempDir tmp;
    RecordingLog log;
    MemoryDialogHost host{{}};
    Dialogs dialogs{host};
    Profile profile{log, tmp / "cfg/kolok/profile.ini"};
    FIDOAddress main{2, 5020, 9999};
    std::vector<Generated> done;
    MailDialogs mail{dialogs, profile, log, targets()};

    MailDialogTargets targets() {
        MailDialogTargets t;
        t.mainAddress = &main;
        t.poll = [this](const FIDOAddress& a, int f) { done.push_back({"poll", a.text(), "", f}); };
        t.send = [this](const FIDOAddress& a, const std::string& p, int f) {
            done.push_back({"send", a.text(), p, f});
        };
        t.request = [this](const FIDOAddress& a, const std::string& n, int f) {
            done.push_back({"request", a.text(), n, f});
        };
        return t;
    }
    std::string saved() const { return tmp.read("cfg/kolok/profile.ini"); }
    bool shown(std::size_t shot, const std::string& cp866) const {
        return host.shots().at(shot).find(cp866) != std::string::npos;
    }
};

TEST(PollDialog, ABadAddressIsShownAndNothingIsGenerated) {
    Rig rig;
    rig.host.add(keys({pc::text("2:5020/abc"), {pc::alt('D'), pc::Enter}}));
    rig.mail.mailerPoll();
    EXPECT_EQ(rig.host.keysLeft(), 0u);
    EXPECT_TRUE(rig.shown(11, "Hевеpный адpес 2:5020/abc"_cp));
    EXPECT_TRUE(rig.done.empty());
    EXPECT_EQ(rig.profile.values().PollAddress, "2:5020/abc");
    EXPECT_NE(rig.saved().find("PollAddress=2:5020/abc\n"), std::string::npos);
}

TEST(PollDialog, AcceptedAndCancelled) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        std::vector<Generated> done;
        std::int32_t radio;
        bool saved;
    } const cases[] = {
        {"crash radio",
         keys({pc::text("2:5020/7"), {pc::alt('C'), pc::alt('D')}}),
         {{"poll", "2:5020/7", "", Crash}},
         0,
         true},
        {"normal by default, parts from the main address",
         keys({pc::text("77"), {pc::alt('D')}}),
         {{"poll", "2:5020/77", "", Normal}},
         1,
         true},
        {"hold",
         keys({pc::text("1:2/3"), {pc::alt('N'), pc::Enter, pc::alt('D')}}),
         {{"poll", "1:2/3", "", Hold}},
         2,
         true},
        {"Enter in the field moves to crash, Space takes it",
         keys({pc::text("1:2/3"), {pc::Enter, pc::Space, pc::alt('D')}}),
         {{"poll", "1:2/3", "", Crash}},
         0,
         true},
        {"Esc in the field cancels", keys({pc::text("1:2/3"), {pc::Esc}}), {}, 1, false},
        {"Esc after choosing crash",
         keys({pc::text("1:2/3"), {pc::alt('C'), pc::Esc}}),
         {},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.host.add(c.keys);
        rig.mail.mailerPoll();
        EXPECT_EQ(rig.host.keysLeft(), 0u);
        EXPECT_EQ(rig.done, c.done);
        EXPECT_EQ(rig.profile.values().PollFlavour, c.radio);
        EXPECT_EQ(!rig.saved().empty(), c.saved);
        // The text typed stays in memory either way.
        EXPECT_NE(c.keys.size(), 0u);
        std::string typed;
        for (int k : c.keys)
            if (k >= ' ' && k < 127) typed += static_cast<char>(k);
        EXPECT_EQ(rig.profile.values().PollAddress, typed.substr(0, typed.find(' ')));
    }
}

TEST(PollDialog, StrangeRadioIndexIsLogged) {
    Rig rig;
    rig.tmp.write("cfg/kolok/profile.ini", "[Kolok! Mailer]\nPollAddress=1:2/3\nPollFlavour=7\n");
    rig.host.add({pc::alt('D')});
    rig.mail.mailerPoll();
    EXPECT_TRUE(rig.done.empty());
    EXPECT_TRUE(rig.log.hasLine("mailerPoll() стpанный индекс флавоpа - 7"_cp));
}

TEST(PollDialog, OpensWithTheProfilesValues) {
    Rig rig;
    rig.tmp.write("cfg/kolok/profile.ini", "[Kolok! Mailer]\nPollAddress=3:3/3\nPollFlavour=2\n");
    rig.host.add({pc::Esc});
    rig.mail.mailerPoll();
    EXPECT_TRUE(rig.shown(0, "Адpес:3:3/3 "_cp));
    EXPECT_TRUE(rig.shown(0, "(*) Hикогда"_cp));
    EXPECT_TRUE(rig.shown(0, " Звонок "_cp));
}

TEST(SendDialog, AMissingFileIsShownAndTheDialogOpensAgain) {
    Rig rig;
    rig.host.add(keys({pc::text("2:5020/1"),
                       {pc::alt('F')},
                       pc::text("nope.txt"),
                       {pc::alt('D'), pc::Enter, pc::Esc}}));
    rig.mail.sendDialog();
    EXPECT_EQ(rig.host.keysLeft(), 0u);
    const std::size_t notice = rig.host.shots().size() - 2, again = notice + 1;
    EXPECT_TRUE(rig.shown(notice, "Hе найден nope.txt"_cp));
    EXPECT_TRUE(rig.shown(again, "Адpес:2:5020/1 "_cp));
    EXPECT_TRUE(rig.shown(again, "Файл: nope.txt "_cp));
    EXPECT_TRUE(rig.shown(again, " Пеpедача "_cp));
    EXPECT_TRUE(rig.done.empty());
    EXPECT_TRUE(rig.saved().empty()); // cancelled: nothing saved
}

TEST(SendDialog, CasesOfAddressFileAndFlavour) {
    struct Case {
        const char* name;
        std::string file; // a file of that name is made in the scratch directory
        std::vector<int> keys;
        std::vector<Generated> done;
        std::int32_t flavour;
        int notices;
    } const cases[] = {
        {"an existing file, normal",
         "a.zip",
         keys({pc::text("2:5020/1"), {pc::Tab}, pc::text("@/a.zip"), {pc::alt('D')}}),
         {{"send", "2:5020/1", "@/a.zip", Normal}},
         Normal,
         0},
        {"crash",
         "a.zip",
         keys({pc::text("2:5020/1"), {pc::Tab}, pc::text("@/a.zip"), {pc::alt('C'), pc::alt('D')}}),
         {{"send", "2:5020/1", "@/a.zip", Crash}},
         Crash,
         0},
        {"a bad address, corrected after the notice",
         "a.zip",
         keys({pc::text("2:x"),
               {pc::Tab},
               pc::text("@/a.zip"),
               {pc::alt('D'), pc::Enter, pc::alt('A'), pc::End, pc::Backspace},
               pc::text("1"),
               {pc::alt('D')}}),
         {{"send", "2:1/9999", "@/a.zip", Normal}},
         Normal,
         1},
        {"a directory is no file to send",
         "",
         keys({pc::text("2:5020/1"), {pc::Tab}, pc::text("@"), {pc::alt('D'), pc::Enter, pc::Esc}}),
         {},
         Normal,
         1},
        {"hold, cancelled: the flavour is kept in memory",
         "",
         keys({pc::text("2:5020/1"), {pc::alt('N'), pc::Esc}}),
         {},
         Hold,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.file.empty()) rig.tmp.write(c.file, "data");
        // "@" in the keys stands for the scratch directory.
        std::vector<int> k;
        for (int key : c.keys)
            if (key == '@')
                for (char ch : rig.tmp.str())
                    k.push_back(static_cast<unsigned char>(ch));
            else
                k.push_back(key);
        rig.host.add(k);
        rig.mail.sendDialog();
        EXPECT_EQ(rig.host.keysLeft(), 0u);
        std::vector<Generated> expect = c.done;
        for (auto& g : expect)
            if (g.file.starts_with("@")) g.file = rig.tmp.str() + g.file.substr(1);
        EXPECT_EQ(rig.done, expect);
        EXPECT_EQ(rig.profile.values().SendFlavour, c.flavour);
        int notices = 0;
        for (const auto& s : rig.host.shots())
            if (s.find(" Пpодолжить "_cp) != std::string::npos) ++notices;
        EXPECT_EQ(notices, c.notices);
        if (!c.done.empty()) {
            EXPECT_NE(rig.saved().find("SendFlavour=" + std::to_string(c.flavour)),
                      std::string::npos);
        }
    }
}

TEST(SendDialog, StoredFlavourChoosesTheRadio) {
    Rig rig;
    rig.tmp.write("cfg/kolok/profile.ini", "[Kolok! Mailer]\nSendFlavour=3\n");
    rig.host.add({pc::Esc});
    rig.mail.sendDialog();
    EXPECT_TRUE(rig.shown(0, "(*) Сpочно"_cp));
    EXPECT_EQ(rig.profile.values().SendFlavour, Crash);
}

TEST(RequestDialog, TheFileIsNotLookedFor) {
    Rig rig;
    rig.host.add(
        keys({pc::text("2:5020/5"), {pc::Enter}, pc::text("FILES"), {pc::alt('N'), pc::alt('D')}}));
    rig.mail.requestDialog();
    EXPECT_EQ(rig.done, (std::vector<Generated>{{"request", "2:5020/5", "FILES", Hold}}));
    EXPECT_TRUE(rig.shown(0, " Запpос "_cp));
    EXPECT_NE(rig.saved().find("GetFile=FILES\n"), std::string::npos);
    EXPECT_NE(rig.saved().find("GetFlavour=1\n"), std::string::npos);
    EXPECT_NE(rig.saved().find("GetAddress=2:5020/5\n"), std::string::npos);
}

} // namespace
} // namespace kolok::ui
