#include <gtest/gtest.h>

#include <sstream>

#include "mailflow/queue.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

TEST(NodeConfig, CompletionFromTheNodelist) {
    PolicyFixture pf;
    pf.policy.translate = [](const std::string& p) {
        return p.rfind("7-095-", 0) == 0 ? p.substr(6) : p;
    };
    pf.policy.special = {{"V34", "ATDP"}, {"v32b", "ATX3D"}};
    pf.list({2, 5020, 1}, "7-095-1234567", "CM,XA,V32B");
    pf.list({2, 5020, 2}, "-Unpublished-", "XA", "Pvt");
    pf.list({2, 5020, 3}, "7-812-7654321", "V32BIS,UTAB");
    pf.list({2, 5020, 4}, "7-095-1111111", "XA");

    NodeConfig listed({2, 5020, 1}, pf.policy);
    EXPECT_EQ(listed.phone.value_or("-"), "1234567"); // translated
    EXPECT_EQ(listed.dial.value_or("-"), "ATX3D");    // Special pair by flag, any case
    EXPECT_TRUE(listed.isCallableAt(utcAt(3)));       // CM: any hour
    EXPECT_EQ(listed.mode, Normal);

    NodeConfig unpublished({2, 5020, 2}, pf.policy);
    EXPECT_FALSE(unpublished.phone);
    EXPECT_FALSE(unpublished.hasPhone());
    EXPECT_EQ(unpublished.mode, Hold);
    EXPECT_FALSE(unpublished.listedCallable()); // Pvt

    NodeConfig noCm({2, 5020, 3}, pf.policy);
    EXPECT_FALSE(noCm.dial); // V32BIS is not V32B
    EXPECT_FALSE(noCm.time); // a window from the flags that is not valid is dropped
    EXPECT_EQ(noCm.phone.value_or("-"), "7-812-7654321");

    // Without Time and time flags the node is callable only during ZMH.
    NodeConfig noTime({2, 5020, 4}, pf.policy);
    EXPECT_FALSE(noTime.isCallableAt(utcAt(12)));
    EXPECT_TRUE(noTime.isCallableAt(utcAt(9, 30)));
    pf.policy.zmh.reset();
    EXPECT_FALSE(noTime.isCallableAt(utcAt(9, 30)));

    // Configured values win over the nodelist; an own Dial keeps Special away.
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 1);
    s.phone = "222";
    s.dial = "ATD";
    s.time = hours(20, 22);
    NodeConfig configured(s, pf.policy);
    EXPECT_EQ(configured.phone.value_or("-"), "222");
    EXPECT_EQ(configured.dial.value_or("-"), "ATD");
    EXPECT_FALSE(configured.isCallableAt(utcAt(12)));
    EXPECT_TRUE(configured.isCallableAt(utcAt(21)));
    EXPECT_TRUE(configured.listed); // still listed: its nodelist flags are the effective ones
    EXPECT_EQ(configured.effectiveFlags(), "CM,XA,V32B");
}

TEST(NodeConfig, HiddenNumbersRotateAndSkipClosedWindows) {
    PolicyFixture pf;
    SystemTable table;
    pf.policy.table = &table;
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 7);
    s.phone = "111";
    s.time = hours(0, 0);
    s.carrier = 60;
    s.hidden = {Hidden("222", "ATD2", 30, hours(0, 0)),
                Hidden("333", std::nullopt, 45, hours(20, 22))};
    table.add(NodeConfig(s, pf.policy));

    NodeConfig n = *table.find(s.address); // a queue entry's copy
    std::vector<std::string> dialled;
    for (int i = 0; i < 4; ++i) {
        dialled.push_back(n.currentPhone().value_or("-"));
        n.nextPhone();
    }
    EXPECT_EQ(dialled, (std::vector<std::string>{"111", "222", "333", "111"}));
    EXPECT_EQ(n.current, 0);
    EXPECT_EQ(n.currentCarrier(), 30);
    EXPECT_EQ(n.currentDial().value_or("-"), "ATD2");
    EXPECT_EQ(table.find(s.address)->current, 0); // survives the rebuilding of queue entries

    // At noon the window of 333 is closed: from hidden 1 the choice wraps to the own number.
    n.current = 1;
    pf.now = utcAt(12);
    n.selectCallablePhone();
    EXPECT_EQ(n.current, -1);
    // Own window closed, hidden 0 open.
    n.time = hours(20, 21);
    n.selectCallablePhone();
    EXPECT_EQ(n.current, 0);
    // Nothing open: the index comes back where it started.
    n.hidden[0].time = hours(20, 21);
    n.current = 0;
    n.selectCallablePhone();
    EXPECT_EQ(n.current, 0);
    EXPECT_FALSE(n.isCallableAt(utcAt(12)));
    EXPECT_TRUE(n.isCallableAt(utcAt(21)));
}

TEST(NodeConfig, ValidityLimitsAndPrintForm) {
    PolicyFixture pf;
    pf.policy.maxTry = 5;
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 8);
    s.phone = "1";
    s.password = "SeCrEt";
    s.time = hours(1, 2, false);
    NodeConfig n(s, pf.policy);
    EXPECT_FALSE(n.isValid());
    EXPECT_FALSE(n.isOwnTimeOpen(utcAt(1, 10)));
    n.hidden.push_back(Hidden("2", std::nullopt, 0, hours(0, 0)));
    EXPECT_TRUE(n.isValid()); // a hidden entry with a valid window

    std::ostringstream out;
    n.printOn(out);
    EXPECT_EQ(out.str().find("SeCrEt"), std::string::npos);
    EXPECT_NE(out.str().find("{Pwd:}"), std::string::npos);
    EXPECT_EQ(out.str().rfind("{{Node:Valid}{{Address:Valid}{2:5020/8}}", 0), 0u) << out.str();

    // MaxTry 0 in the node, 5 globally: the failures must exceed the limit.
    QueueEntry e(n);
    e.failures = 5;
    EXPECT_FALSE(e.triesExhausted());
    e.failures = 6;
    EXPECT_TRUE(e.triesExhausted());
    e.maxTryOwn = 10;
    EXPECT_FALSE(e.triesExhausted());
    pf.policy.maxTry = 0;
    e.maxTryOwn = 0;
    e.failures = 60000;
    EXPECT_FALSE(e.triesExhausted()); // no limit at all
}

TEST(SystemTable, PasswordFileEntries) {
    PolicyFixture pf;
    SystemTable table;
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 1);
    s.phone = "1";
    s.mode = Crash;
    table.add(NodeConfig(s, pf.policy));
    table.setPassword({2, 5020, 1}, "pw1", Hold, pf.policy);
    table.setPassword({2, 5020, 2}, "pw2", 0, pf.policy);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.find({2, 5020, 1})->password.value_or(""), "pw1");
    EXPECT_EQ(table.find({2, 5020, 1})->mode, Crash); // only the password changes
    EXPECT_EQ(table.find({2, 5020, 2})->mode, 0);
}
