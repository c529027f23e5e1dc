#include <gtest/gtest.h>

#include "helpers.h"
#include "mailflow/mail_flow.h"
#include "mailflow/policy_setup.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

namespace {

std::time_t localAt(int hour) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 22;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

} // namespace

TEST(PolicySetup, SettingsBecomeNodeConfigurationsAndRules) {
    auto owned = std::make_unique<Settings>();
    Settings& s = *owned;
    s.misc.OutBound = "/fido/out/";
    s.misc.OutBoundZone = 2;
    s.misc.MaxTry = 4;
    s.misc.BSYMaxAge = 7200;
    s.misc.ZMH = WorkTime("09:00-10:00");
    s.modem.Special.push_back({"V32B", "ATX4D"});
    SystemSection sys;
    sys.address = FIDOAddress(2, 5020, 1);
    sys.Phone = "111";
    sys.Password = "pw";
    sys.Time = WorkTime("20:00-22:00");
    sys.Flags = "XA,V32B";
    sys.CrashBox = "/fido/crash/";
    sys.Hidden.push_back({"222", std::nullopt, 30, WorkTime("CM")});
    s.systems.push_back(sys);
    s.calls.Allowed.emplace_back("^2:5020/", EnableItem::AddressType);
    s.calls.Exept.emplace_back("^V32B$", EnableItem::FlagType);

    EXPECT_EQ(outboundOptions(s).outBound, "/fido/out/");
    EXPECT_EQ(outboundOptions(s).defZone, 2);
    EXPECT_EQ(housekeepingOptions(s).bsyMaxAge, 7200);

    NodePolicy policy;
    fillPolicy(policy, s);
    SystemTable table;
    policy.table = &table;
    buildSystemTable(table, s, policy);
    const NodeConfig* n = table.find({2, 5020, 1});
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->maxTry(), 4);
    EXPECT_EQ(n->dial.value_or("-"), "ATX4D");
    EXPECT_EQ(n->password.value_or("-"), "pw");
    EXPECT_TRUE(n->hasBoxes());
    EXPECT_TRUE(n->isOwnTimeOpen(localAt(21)));
    EXPECT_FALSE(n->isOwnTimeOpen(localAt(12)));
    EXPECT_TRUE(n->isCallableAt(localAt(12))); // the hidden number's window (CM)
    EXPECT_TRUE(policy.inZmh(localAt(9)));
    Window cm = policy.windowFromFlags("CM");
    ASSERT_TRUE(cm);
    EXPECT_TRUE(cm->inside(localAt(3)));
    EXPECT_FALSE(policy.windowFromFlags("TAY")->valid());

    CallRules rules = callRules(s);
    ASSERT_EQ(rules.allowed.size(), 1u);
    EXPECT_TRUE(rules.allowed[0].match("2:5020/1"));
    EXPECT_FALSE(rules.allowed[0].match("1:5020/1"));
    EXPECT_TRUE(rules.exept[0].match("V32B"));
}

TEST(MailFlow, BuiltFromSettingsScansAndKeepsHouse) {
    TempDir tmp;
    RecordingLog log;
    auto owned = std::make_unique<Settings>();
    Settings& s = *owned;
    s.misc.OutBound = tmp / "out/";
    s.misc.OutBoundZone = 2;
    s.misc.BSYMaxAge = 3600;
    SystemSection sys;
    sys.address = FIDOAddress(2, 5020, 1);
    sys.Phone = "111";
    sys.Time = WorkTime("CM");
    s.systems.push_back(sys);
    mftest::writeFile(tmp / "out/139c0001.out", "packet");
    mftest::writeFile(tmp / "out/139c0002.bsy", "");
    mftest::setAge(tmp / "out/139c0002.bsy", 7200);

    QueueView view;
    MailFlow flow(s, log, view, nullptr);
    flow.queue().rescan();
    ASSERT_EQ(flow.queue().size(), 1u);
    EXPECT_EQ(flow.queue()[0].phone.value_or("-"), "111"); // the configured system's copy
    EXPECT_TRUE(flow.queue()[0].shouldCall(std::time(nullptr)));
    EXPECT_EQ(flow.housekeeping().busyPass(), 1);
    FIDOAddress a(2, 5020, 1);
    EXPECT_EQ(flow.outbound().claimBusy(a), BusyClaim::Claimed);
    flow.outbound().releaseBusy(a);
}

TEST(PolicySetup, ManualCallConfiguration) {
    NodePolicy policy;
    const FIDOAddress def(2, 5020, 16);
    NodeConfig n = manualNodeConfig("1:396/45", "CM", &def, policy);
    EXPECT_TRUE(n.valid);
    EXPECT_EQ(n.text(), "1:396/45");
    ASSERT_TRUE(n.time);
    EXPECT_TRUE(n.isCallableAt(std::time(nullptr)));
    NodeConfig point = manualNodeConfig(".3", "", &def, policy);
    EXPECT_EQ(point.text(), "2:5020/16.3");
    EXPECT_FALSE(point.time);
    EXPECT_FALSE(manualNodeConfig("25:00-26:00", "25:00-26:00", &def, policy).valid);
    EXPECT_FALSE(manualNodeConfig("2:5020/1", "25:00-26:00", &def, policy).time);
}

TEST(PolicySetup, TranslateSectionTranslatesNodelistPhones) {
    TranslateSection t;
    EXPECT_FALSE(phoneTranslation(t)); // no section: numbers are dialled as listed
    t.present = true;
    t.Local = "7-095-";
    t.Country = "7-";
    t.International = "8W10";
    t.Area.push_back({"7-812-", "8W812"});
    const auto translate = phoneTranslation(t);
    ASSERT_TRUE(translate);
    const struct {
        const char* listed;
        const char* dialled;
    } cases[] = {
        {"7-095-1234567", "1234567"},
        {"7-812-1234567", "8W8121234567"},
        {"7-351-1234567", "7-351-1234567"},
        {"49-30-1234567", "8W1049-30-1234567"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translate(c.listed), c.dialled) << c.listed;

    // The mail flow built from the settings uses it.
    auto owned = std::make_unique<Settings>();
    owned->translate = t;
    RecordingLog log;
    QueueView view;
    MailFlow flow(*owned, log, view, nullptr);
    ASSERT_TRUE(flow.policy().translate);
    EXPECT_EQ(flow.policy().translate("7-095-7654321"), "7654321");
}
