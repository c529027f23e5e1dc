// Section rules: defaults, corrections, flag bits, order rules, inheritance, lists, the
// password file and the action reader.
#include <gtest/gtest.h>

#include "config/action.h"
#include "config/change_watch.h"
#include "config/password_file.h"
#include "tests/config/config_test_util.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

TEST(Sections, MiscellaneousValuesAndCorrections) {
    ReadResult r =
        readText(kUsableHead + "Define Miscellaneous\n Circle 30 60\n LogBuffer 8\n BSYMaxAge 2\n"
                               " Priority regular\n ZDebug Yes\n ScanAfter No\n Sound No\nEnd\n");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    EXPECT_TRUE(r.messages.has("CircleMin больше CircleMax в строке 9. Исправлено!"));
    const Settings& s = r.settings;
    EXPECT_EQ(s.misc.CircleMax, 60u);
    EXPECT_EQ(s.misc.CircleMin, 30u);
    EXPECT_EQ(s.misc.LogBuffer, 8192u);
    EXPECT_EQ(s.misc.BSYMaxAge, 7200u);
    EXPECT_EQ(s.misc.Priority, 2);
    EXPECT_EQ(s.misc.WaitMailer, 0u); // the section lacks it
    EXPECT_TRUE(s.ZDebug());
    EXPECT_FALSE(s.ScanAfter());
    EXPECT_TRUE(s.ScanBefore()); // an absent flag keeps its load-time value
    EXPECT_FALSE(s.misc.Sound);
    EXPECT_TRUE(s.misc.Alarm); // Yes when the section is present

    Settings fresh;
    EXPECT_EQ(fresh.misc.WaitMailer, 120000u); // no Miscellaneous section at all
    EXPECT_FALSE(fresh.misc.Alarm);
}

TEST(Sections, CollisionOnlyEverSetsItsBit) {
    struct Case {
        const char* modemLine;
        bool before, after;
    } cases[] = {
        {" Collision No\n", false, false},
        {" Collision No\n", true, true},
        {"", false, true},
        {" Collision Yes\n", false, true},
    };
    for (const Case& c : cases) {
        Settings start;
        start.flags1 = c.before ? flag1::Collision : 0;
        ReadResult r = readText(
            "Define Modem\n Port 1\n" + std::string(c.modemLine) + "End\nComplete.\n", start);
        ASSERT_EQ(r.rc, 0) << r.messages.all();
        EXPECT_EQ(r.settings.Collision(), c.after) << c.modemLine << c.before;
    }
}

TEST(Sections, ModemSectionCreatesTheLineEachTime) {
    Settings s;
    Messages m;
    ConfigHooks hooks;
    hooks.sink = m.sink();
    std::vector<std::string> devices;
    hooks.createLine = [&](const Settings& now) { devices.push_back(now.modem.devicePath()); };
    ASSERT_EQ(readConfigurationText("t",
                                    "Define Modem Port 2 End\n"
                                    "Define Modem Device \"tcp:127.0.0.1:1\" Baud 345600 End\n"
                                    "Complete.",
                                    s, hooks),
              0);
    EXPECT_EQ(devices, (std::vector<std::string>{"/dev/ttyS1", "tcp:127.0.0.1:1"}));
    EXPECT_EQ(s.modem.baudRate(), 345600u);
    EXPECT_EQ(s.lastSpeed, 345600u);
}

TEST(Sections, SystemSectionOrderAndHiddenInheritance) {
    ReadResult r = readText(kUsableHead + "Define 2:5020/1\n Dial ATDT\n Carrier 45\n"
                                          " Time 1.08:00-5.18:00\n Password secret\n"
                                          " Hidden Phone 111 End\n"
                                          " Hidden Phone 222 Dial ATDP Carrier 10 Time CM End\n"
                                          " Address 2:5020/9999.1\n Mode Hold\nEnd\n"
                                          "Define 2 Phone 333 End\nComplete.\n");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    ASSERT_EQ(r.settings.systems.size(), 2u);
    const SystemSection& s = r.settings.systems[0];
    EXPECT_EQ(s.address.text(), "2:5020/1");
    EXPECT_EQ(s.Mode, Hold);
    ASSERT_EQ(s.Hidden.size(), 2u);
    EXPECT_EQ(s.Hidden[0].Phone, "111");
    EXPECT_EQ(s.Hidden[0].Dial, "ATDT");
    EXPECT_EQ(s.Hidden[0].Carrier, 45u);
    ASSERT_TRUE(s.Hidden[0].Time);
    EXPECT_TRUE(s.Hidden[0].Time->isEqual(*s.Time));
    EXPECT_EQ(s.Hidden[1].Dial, "ATDP");
    EXPECT_EQ(s.Hidden[1].Carrier, 10u);
    EXPECT_EQ(*s.Hidden[1].Time->text(), "CM");
    ASSERT_EQ(s.Address.size(), 1u);
    EXPECT_EQ(s.Address[0].text(), "2:5020/9999.1");
    // The second system is completed from the default address; its carrier is the modem's.
    EXPECT_EQ(r.settings.systems[1].address.text(), "2:5020/2");
    EXPECT_EQ(r.settings.systems[1].Carrier, 30u);
    // The password is only marked in the print form.
    std::ostringstream out;
    s.printOn(out);
    EXPECT_EQ(out.str().find("secret"), std::string::npos);

    // Hidden uses what the system had read so far.
    r = readText(kUsableHead + "Define 2:5020/1\n Hidden Phone 1 End\n Dial ATDT\nEnd\n");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.settings.systems[0].Hidden[0].Dial);
}

TEST(Sections, XlatCodesAndFile) {
    kolok::test::TempDir dir;
    const std::string shortFile = dir.write("short.xlt", std::string(300, 'x'));
    std::string full(512, '\0');
    for (int i = 0; i < 512; ++i)
        full[i] = static_cast<char>(i % 256 == 'A' ? 'B' : i % 256);
    const std::string fullFile = dir.write("full.xlt", full);

    ReadResult r = readText("Define XLAT\n In 300 65\n In 65 300\n Out 66 67\n"
                            " Answer yes da\nEnd\nDefine Modem Port 1 End Complete.");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.messages.has("Оригинальный код `300' больший 255 в строке 2 игнорирую."));
    EXPECT_TRUE(r.messages.has("Транслированный код `300' больший 255 в строке 3 игнорирую."));
    EXPECT_EQ(r.settings.xlat.in[65], 0xFFFF);
    EXPECT_EQ(r.settings.xlat.out[66], 67);
    ASSERT_EQ(r.settings.xlat.words.size(), 1u);
    EXPECT_EQ(r.settings.xlat.words[0].kind, 2);

    r = readText("Define XLAT\n In 65 66\n XLATfile " + shortFile +
                 "\nEnd\nDefine Modem Port 1 End Complete.");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.settings.xlat.in[65], 0xFFFF); // both tables reset
    EXPECT_EQ(r.messages.lines.at(0).rfind("Невозможно прочитать XLAT файл `" + shortFile, 0), 0u);
    r = readText("Define XLAT\n In 65 66\n XLATfile " + dir.str() +
                 "/none.xlt\nEnd\nDefine Modem Port 1 End Complete.");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.settings.xlat.in[65], 66); // kept when the file does not open
    EXPECT_EQ(r.messages.all(), "Невозможно открыть XLAT файл `" + dir.str() +
                                    "/none.xlt' - No such file or directory\n");

    r = readText("Define XLAT\n XLATfile " + fullFile + "\nEnd\nDefine Modem Port 1 End Complete.");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    EXPECT_EQ(r.settings.xlat.in['A'], 'B');
    EXPECT_EQ(r.settings.xlat.out[1], 1);
}

TEST(Sections, ListSections) {
    kolok::test::TempDir dir;
    ReadResult r =
        readText("Define Miscellaneous Flags " + dir.str() +
                 "/flags End\n"
                 "Define FREQ\n DaySize 1000\nEnd\n"
                 "Define Calls\n Address \"2:50.*\"\n Exept\n Flag HOLD\n Allowed\n Flag CM\nEnd\n"
                 "Define Process\n Process Once\n After NetMail Create done.flg\n"
                 " Online Mask \".*\\.tic\" Exec \"toss *\"\n Flag now.flg ReScan\nEnd\n"
                 "Define KEYS\n a ReScan\n F1 Exec /Close \"prog x\"\n alt-d Poll Crash 2:5020/1\n"
                 " ctrl-uparrow Log \"up\"\nEnd\n"
                 "Define External\n BBS Yes\n RunBBS Run bbs\n Connect FAX Exit 7\nEnd\n"
                 "Define EchoSplit Delete Yes End\n"
                 "Define Modem Port 1 End Complete.");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    const Settings& s = r.settings;
    // FREQ with only DaySize: the other seven limits are 0.
    EXPECT_EQ(s.freq.DaySize, 1000u);
    EXPECT_EQ(s.freq.SessionTime + s.freq.SessionSize + s.freq.DayTime + s.freq.WeekTime +
                  s.freq.WeekSize + s.freq.MonthTime + s.freq.MonthSize,
              0u);
    // Calls without "Allowed" first: the first entries are allowed.
    ASSERT_EQ(s.calls.Allowed.size(), 2u);
    EXPECT_EQ(s.calls.Allowed[0].type, EnableItem::AddressType);
    EXPECT_EQ(s.calls.Allowed[1].text, "CM");
    ASSERT_EQ(s.calls.Exept.size(), 1u);
    EXPECT_EQ(s.calls.Exept[0].type, EnableItem::FlagType);
    // Process: the Flags directory completes flag names, not command lines.
    EXPECT_TRUE(s.ProcessOnce());
    EXPECT_EQ(s.process.After.at(0).text, dir.str() + "/flags/done.flg");
    EXPECT_EQ(s.process.Online.at(0).text, "toss *");
    EXPECT_EQ(s.process.Flag.at(0).Name, dir.str() + "/flags/now.flg");
    EXPECT_EQ(s.process.Flag.at(0).Action, SchedActionReScan);
    // Keys: a small letter names the capital's code; F1 and f1 are one key.
    ASSERT_EQ(s.keys.size(), 4u);
    EXPECT_EQ(s.keys[0].Code, 0x41);
    EXPECT_EQ(s.keys[1].Code, 0x3B00);
    EXPECT_EQ(s.keys[1].Action, SchedActionExecClose);
    EXPECT_EQ(s.keys[1].Params, "prog x");
    EXPECT_EQ(s.keys[2].Code, 0x2000);
    EXPECT_EQ(s.keys[2].Flavour, Crash);
    EXPECT_EQ(s.keys[2].Address->text(), "2:5020/1");
    EXPECT_EQ(static_cast<std::uint16_t>(s.keys[3].Code), 0x8D00);
    EXPECT_TRUE(s.BBS());
    EXPECT_EQ(s.external.RunBBS->Action, SchedActionRun);
    EXPECT_EQ(s.external.Connect.at(0).action.RC, 7);
    EXPECT_TRUE(s.SplitDelete());
    EXPECT_TRUE(s.ASyncProcessor()); // load-time on

    // A Process section without the keyword clears the Once bit.
    Settings once;
    once.flags1 |= flag1::ProcessOnce;
    r = readText("Define Process End Define Modem Port 1 End Complete.", once);
    EXPECT_FALSE(r.settings.ProcessOnce());
}

TEST(Sections, RegularExpressionsAreCheckedWhenACompilerIsGiven) {
    Settings s;
    Messages m;
    ConfigHooks hooks;
    hooks.sink = m.sink();
    hooks.regexError = [](const std::string& e) -> std::optional<std::string> {
        if (e == "(a") return std::string("unmatched ()");
        return std::nullopt;
    };
    EXPECT_EQ(readConfigurationText("t", "Define Calls\n Address \"(a\"\nEnd\n", s, hooks), 1);
    EXPECT_EQ(m.all(), "Hевеpное pегуляpное выpажение `(a' в стpоке 2 - unmatched ()\n");
}

TEST(Sections, ActionReader) {
    struct Case {
        const char* text;
        int rc;
        const char* message;
    } cases[] = {
        {"Poll Hold 2:5020/1", 3, ""},
        {"Poll Normal", 1, ""},
        {"Exit 5x", 2, "Вместо `5x' ожидалось число в стpоке 1"},
        {"Frobnicate", 3, ""},
        {"Create a*.flg", 2, "В имени флага шаблоны не допускаются, стpока 1"},
        {"Create /tmp/x.flg", 0, ""},
        {"Send file.txt Crash 2:5020/1", 0, ""},
        {"CheckBSY", 0, ""},
    };
    const FIDOAddress def(2, 5020, 9999);
    const std::optional<std::string> flags;
    for (const Case& c : cases) {
        Messages m;
        CfgReader r(nullptr, m.sink());
        r.openText("a", c.text);
        SchedRecord rec;
        ActionContext ctx;
        ctx.flagsDir = &flags;
        ctx.mainAddress = &def;
        EXPECT_EQ(parseAction(rec, r, ctx), c.rc) << c.text;
        EXPECT_EQ(m.all(), *c.message ? std::string(c.message) + "\n" : "") << c.text;
    }
}

TEST(Sections, KeyNameTable) {
    std::size_t n = 0;
    const KeyName* t = keyNameTable(n);
    ASSERT_EQ(n, 256u);
    EXPECT_EQ(t[0].name, "f1");
    EXPECT_EQ(keyCode("ALT-F12"), 0x8C00);
    EXPECT_EQ(keyCode("z"), 'Z');
    EXPECT_EQ(keyCode("!"), '!');
    EXPECT_EQ(keyCode("ctrl-z"), 26);
    EXPECT_EQ(keyCode("shift-home"), 0x4700);
    EXPECT_EQ(keyCode("alt-downarrow"), 0xA000);
    EXPECT_EQ(keyCode("f13"), -1);
}

TEST(PasswordFile, ReplacesPasswordsAndAddsSystems) {
    kolok::test::TempDir dir;
    const std::string file = dir.write("Kolok!.Pwd", "; passwords\n2:5020/1 NEW1\n"
                                                     "2:5020/7 Crash P7\n8 P8\n"
                                                     "Complete.\n2:5020/9 P9\n");
    ReadResult r = readText(kUsableHead + "Define 2:5020/1\n Password OLD\n Phone 123\nEnd\n");
    ASSERT_EQ(r.rc, 0);
    CfgFileList watch;
    Messages m;
    const FIDOAddress def(2, 5020, 9999);
    auto entries = readPasswordFile(file, &def, &watch, m.sink());
    EXPECT_EQ(m.all(), "Обpаботка " + file + "\n");
    ASSERT_EQ(entries.size(), 3u);
    applyPasswords(r.settings.systems, entries);
    auto& systems = r.settings.systems;
    ASSERT_EQ(systems.size(), 3u);
    EXPECT_EQ(systems[0].Password, "NEW1");
    EXPECT_EQ(systems[0].Phone, "123"); // nothing else changes
    EXPECT_EQ(systems[0].Mode, Normal);
    EXPECT_EQ(systems[1].address.text(), "2:5020/7");
    EXPECT_EQ(systems[1].Mode, Crash);
    EXPECT_EQ(systems[1].Password, "P7");
    EXPECT_EQ(systems[2].address.text(), "2:5020/8");
    EXPECT_EQ(systems[2].Mode, 0); // no flavour word
    EXPECT_EQ(watch.size(), 1u);

    // A missing file is only watched; a bad address stops the reading.
    Messages none;
    EXPECT_TRUE(readPasswordFile(dir / "absent.pwd", &def, &watch, none.sink()).empty());
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(watch.size(), 2u);
    const std::string bad = dir.write("bad.pwd", "2:5020/1 A\nnonsense B\n2:5020/2 C\n");
    Messages bm;
    EXPECT_EQ(readPasswordFile(bad, &def, nullptr, bm.sink()).size(), 1u);
    EXPECT_TRUE(bm.has("Вместо `nonsense' ожидался адpес системы в стpоке 2")) << bm.all();
}
