// Nodes called by their IP flags on a virtual modem line: the phone chosen, Special prefixes and
// translation kept to numbers, and the queue's state text of a node with no EMSI route.
#include <gtest/gtest.h>

#include "mailflow/queue.h"
#include "platform/cp866.h"
#include "policy_fakes.h"

using namespace kolok;
using namespace kolok::mftest;

TEST(NodeIp, PhoneFromIpFlags) {
    struct Case {
        const char* line; // nodelist line of 2:5020/<n>
        bool ipLine;
        const char* phone;      // "-": none
        const char* queueState; // state column of the queue line; "" for the last result
    };
    const Case cases[] = {
        {",1,f1.example.net,City,Sysop,-Unpublished-,300,CM,IFC", true, "tcp:f1.example.net:60179",
         ""},
        {",2,Station,City,Sysop,-Unpublished-,300,CM,ITN:2323,INA:bbs.example", true,
         "telnet:bbs.example:2323", ""},
        {",3,Station,City,Sysop,-Unpublished-,300,CM,IFC:[::1]:60180", true, "tcp:[::1]:60180", ""},
        {",4,Station,City,Sysop,7-095-1234567,300,CM,IFC:h.example", true, "tcp:h.example:60179",
         ""},
        {",5,Station,City,Sysop,-Unpublished-,300,CM,IFC", true, "-", "Нет адреса"},
        {",6,Station,City,Sysop,-Unpublished-,300,CM,IFC:bad$host", true, "-", "Нет адреса"},
        {",7,Station,City,Sysop,-Unpublished-,300,CM,IBN,INA:b.example", true, "b.example:24554",
         ""},
        // a serial line calls numbers only
        {",8,f8.example.net,City,Sysop,7-095-1234567,300,CM,IFC", false, "T1234567", ""},
        {",9,f9.example.net,City,Sysop,-Unpublished-,300,CM,IFC", false, "-", "Hе будем"},
    };
    for (const Case& c : cases) {
        PolicyFixture pf;
        pf.policy.ipLine = c.ipLine;
        pf.policy.translate = [](const std::string& p) {
            return "T" + (p.rfind("7-095-", 0) == 0 ? p.substr(6) : p);
        };
        pf.policy.special = {{"IFC", "ATX3D"}, {"ITN", "ATX3D"}};
        const auto node = static_cast<std::int16_t>(c.line[1] - '0');
        pf.nodelist[FIDOAddress(2, 5020, node)] = CacheItem(2, 5020, node, 0, c.line);
        QueueEntry e(NodeConfig(FIDOAddress(2, 5020, node), pf.policy));
        e.crashMail = 1;
        EXPECT_EQ(e.phone.value_or("-"), c.phone) << c.line;
        if (e.calledByIp()) {
            EXPECT_EQ(e.dial.value_or("-"), "") << c.line; // no Special prefix
        }
        e.lastResult = "last";
        std::string state = e.line(pf.now).substr(68);
        while (!state.empty() && state.back() == ' ')
            state.pop_back();
        EXPECT_EQ(utf8FromCp866(state), *c.queueState ? c.queueState : "last") << c.line;
    }
}

// A configured Phone wins over the flags; a system's own Flags serve an unlisted node.
TEST(NodeIp, ConfiguredPhoneAndOwnFlags) {
    PolicyFixture pf;
    pf.policy.ipLine = true;
    pf.nodelist[FIDOAddress(2, 5020, 1)] =
        CacheItem(2, 5020, 1, 0, ",1,f1.example.net,City,Sysop,-Unpublished-,300,CM,IFC");
    NodeSection s;
    s.address = FIDOAddress(2, 5020, 1);
    s.phone = "127.0.0.1:7000";
    EXPECT_EQ(NodeConfig(s, pf.policy).phone.value_or("-"), "127.0.0.1:7000");
    NodeSection own;
    own.address = FIDOAddress(2, 5020, 77);
    own.flags = "ITN:[::1]:2300";
    NodeConfig n(own, pf.policy);
    EXPECT_EQ(n.phone.value_or("-"), "telnet:[::1]:2300");
    EXPECT_TRUE(n.calledByIp());
}
