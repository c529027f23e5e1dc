#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helpers.h"
#include "mailflow/outbound.h"

using namespace kolok;
using kolok::mftest::RecordingLog;
using kolok::mftest::TempDir;

TEST(OutboundNaming, BaseNamesAndBoxNames) {
    RecordingLog log;
    Outbound ob({"/fido/out/", 2, "/fido/boxes/"}, log);
    struct Case {
        FIDOAddress addr;
        const char* base; // nullptr: none
        const char* box;  // nullptr: none
    } cases[] = {
        {{2, 5020, 1}, "/fido/out/139c0001", "024ss001.00"},
        {{1, 396, 45, 3}, "/fido/out.001/018c002d.pnt/00000003", "010cc01d.03"},
        {{2, 5020, 16}, "/fido/out/139c0010", "024ss00g.00"},
        {{0x123, 1, 2}, "/fido/out.123/00010002", "93001002.00"}, // hex zone, base-32 box
        {{4095, 1, 1}, "/fido/out.fff/00010001", nullptr},        // last zone with a base name
        {{4096, 1, 1}, nullptr, nullptr},                         // no base name, no box
        {{1024, 1, 1}, "/fido/out.400/00010001", nullptr},        // zone 1024: no box name
        {{2, 32768, 1}, "/fido/out/80000001", nullptr},           // net above 32767: no box
        {{2, 5020, 1, 1023}, "/fido/out/139c0001.pnt/000003ff", "024ss001.vv"},
        {{2, 5020, 1, 1024}, "/fido/out/139c0001.pnt/00000400", nullptr},
    };
    for (const auto& c : cases) {
        auto base = ob.baseName(c.addr);
        if (c.base)
            EXPECT_EQ(base.value_or("<none>"), c.base) << c.addr.text();
        else
            EXPECT_FALSE(base) << c.addr.text();
        auto box = tboxName(c.addr);
        if (c.box)
            EXPECT_EQ(box.value_or("<none>"), c.box) << c.addr.text();
        else
            EXPECT_FALSE(box) << c.addr.text();
    }
    EXPECT_EQ(ob.tboxDirectory({2, 5020, 16}, 'H').value(), "/fido/boxes/024ss00g.00h/");

    Outbound none({"", 2, ""}, log);
    EXPECT_FALSE(none.baseName({2, 5020, 1}));
    EXPECT_FALSE(none.tboxDirectory({2, 5020, 1}));
}

TEST(OutboundNaming, FileKindsAndTypes) {
    struct Kind {
        const char* ext;
        int kind;
    } kinds[] = {{"req", 3}, {"REQ", 3}, {"clo", 2}, {"Flo", 2}, {"hlo", 2}, {"ilo", 2},
                 {"nlo", 2}, {"dlo", 2}, {"olo", 0}, {"rlo", 0}, {"qlo", 0}, {"cut", 1},
                 {"hut", 1}, {"iut", 1}, {"nut", 1}, {"OUT", 1}, {"dut", 1}, {"fut", 0},
                 {"rut", 0}, {"bsy", 0}, {"try", 0}, {"lo", 0},  {"clox", 0}};
    for (const auto& k : kinds)
        EXPECT_EQ(outboundFileKind(k.ext), k.kind) << k.ext;

    struct Type {
        const char* name;
        FILETYPE type;
        const char* noun;
    } types[] = {{"0000FFFF.MO1", FileEchoMail, "эхо-почта"_cp},
                 {"ABC.Su0", FileEchoMail, "эхо-почта"_cp},
                 {"FILE.ZIP", FileOther, "файл"_cp},
                 {"X.PKT", FileMail, "почта"_cp},
                 {"list.req", FileRequest, "запрос"_cp},
                 {"frmo1", FileOther, "файл"_cp},
                 {"a.xx1", FileOther, "файл"_cp},
                 {"pkt", FileOther, "файл"_cp}};
    for (const auto& t : types) {
        FILETYPE got = FileUnknown;
        EXPECT_STREQ(MSGOFFILETYPE(t.name, &got), t.noun) << t.name;
        EXPECT_EQ(got, t.type) << t.name;
    }
    struct Suffix {
        char c;
        int flavour;
    } suffixes[] = {{0, 0},       {'d', Normal}, {'F', Normal}, {'n', Normal}, {'c', Crash},
                    {'I', Crash}, {'h', Hold},   {'x', -1},     {'o', -1}};
    for (const auto& s : suffixes)
        EXPECT_EQ(tboxSuffixFlavour(s.c), s.flavour) << s.c;
}

TEST(BusyFlag, ClaimReleaseAndForeignFlags) {
    TempDir tmp;
    RecordingLog log;
    Outbound ob({tmp / "out/", 2, ""}, log);

    FIDOAddress a(2, 5020, 1);
    EXPECT_EQ(ob.claimBusy(a), BusyClaim::Claimed); // free: taken
    EXPECT_TRUE(a.busyHeld);
    EXPECT_TRUE(mftest::exists(tmp / "out/139c0001.bsy")); // lower case, created with the root
    FIDOAddress again(2, 5020, 1);
    EXPECT_EQ(ob.claimBusy(again), BusyClaim::HeldElsewhere); // ours now, busy for everybody else
    EXPECT_FALSE(again.busyHeld);
    ob.releaseBusy(again); // not held by this record: nothing is deleted
    EXPECT_TRUE(mftest::exists(tmp / "out/139c0001.bsy"));
    ob.releaseBusy(a);
    EXPECT_FALSE(a.busyHeld);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0001.bsy"));
    EXPECT_TRUE(mftest::exists(tmp / "out")); // the default zone's root stays

    // A flag written by another program, in upper case: busy, and never deleted.
    mftest::writeFile(tmp / "out/139C0002.BSY", "");
    FIDOAddress b(2, 5020, 2);
    EXPECT_EQ(ob.claimBusy(b), BusyClaim::HeldElsewhere);
    ob.releaseBusy(b);
    EXPECT_TRUE(mftest::exists(tmp / "out/139C0002.BSY"));

    // Point: the emptied .pnt directory goes, a non-empty one stays.
    FIDOAddress p(2, 5020, 1, 3);
    EXPECT_EQ(ob.claimBusy(p), BusyClaim::Claimed);
    EXPECT_TRUE(mftest::exists(tmp / "out/139c0001.pnt/00000003.bsy"));
    ob.releaseBusy(p);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0001.pnt"));
    EXPECT_EQ(ob.claimBusy(p), BusyClaim::Claimed);
    mftest::writeFile(tmp / "out/139c0001.pnt/00000003.out", "packet");
    ob.releaseBusy(p);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0001.pnt/00000003.bsy"));
    EXPECT_TRUE(mftest::exists(tmp / "out/139c0001.pnt/00000003.out"));

    // Other zone: its zone directory is created and removed again when empty.
    FIDOAddress z(1, 396, 45);
    EXPECT_EQ(ob.claimBusy(z), BusyClaim::Claimed);
    EXPECT_TRUE(mftest::exists(tmp / "out.001/018c002d.bsy"));
    ob.releaseBusy(z);
    EXPECT_FALSE(mftest::exists(tmp / "out.001"));

    // Point directory already present in upper case (another program's): used as it is.
    mftest::writeFile(tmp / "out/139C0005.PNT/00000001.OUT", "x");
    FIDOAddress q(2, 5020, 5, 1);
    EXPECT_EQ(ob.claimBusy(q), BusyClaim::Claimed);
    EXPECT_TRUE(mftest::exists(tmp / "out/139C0005.PNT/00000001.bsy"));
    ob.releaseBusy(q);
    EXPECT_FALSE(mftest::exists(tmp / "out/139c0005.pnt"));
    EXPECT_TRUE(mftest::exists(tmp / "out/139C0005.PNT/00000001.OUT"));

    // Zone 4096 and no outbound: nothing is claimed.
    FIDOAddress big(4096, 1, 1);
    EXPECT_EQ(ob.claimBusy(big), BusyClaim::Claimed);
    EXPECT_FALSE(big.busyHeld);
    EXPECT_TRUE(log.lines().empty()) << log.utf8().front();
}

TEST(BusyFlag, CreationFailureIsLoggedAndTreatedAsFree) {
    TempDir tmp;
    RecordingLog log;
    mftest::writeFile(tmp / "out", "a file where the root should be");
    Outbound ob({tmp / "out/", 2, ""}, log);
    FIDOAddress p(2, 5020, 1, 3);
    EXPECT_EQ(ob.claimBusy(p), BusyClaim::Claimed);
    EXPECT_FALSE(p.busyHeld);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Невозможно создать каталог"_cp), std::string::npos);
}

// binkd marks a node it is calling with .csy until the node names itself: the address is busy
// for us as with a foreign .bsy, whatever the flag's case, content or age, and the flag is left
// alone. Gone, the address is free again.
TEST(BusyFlag, CallSetupFlagOfBinkdHoldsTheAddress) {
    struct Case {
        const char* flag;
        FIDOAddress address;
        const char* content;
        long ageSeconds;
    } cases[] = {
        {"out/139c0001.csy", {2, 5020, 1}, "", 0},
        {"out/139C0001.CSY", {2, 5020, 1}, "12345\n", 0},                      // another case
        {"out/139c0001.csy", {2, 5020, 1}, "binkd 1 elsewhere\n", 30 * 86400}, // old
        {"out/139c0001.pnt/00000003.csy", {2, 5020, 1, 3}, "", 0},             // a point
        {"out.001/018c002d.csy", {1, 396, 45}, "", 0},                         // another zone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        TempDir tmp;
        RecordingLog log;
        Outbound ob({tmp / "out/", 2, ""}, log);
        const std::string flag = tmp / c.flag;
        mftest::writeFile(flag, c.content);
        if (c.ageSeconds) mftest::setAge(flag, c.ageSeconds);
        FIDOAddress a = c.address;
        EXPECT_EQ(ob.claimBusy(a), BusyClaim::HeldElsewhere);
        EXPECT_FALSE(a.busyHeld);
        ob.releaseBusy(a);
        EXPECT_EQ(mftest::readFile(flag), c.content);
        auto bsy = ob.filePath(c.address, "bsy");
        ASSERT_TRUE(bsy);
        EXPECT_FALSE(mftest::exists(*bsy)); // not claimed, not even for a moment left behind

        // With our own .bsy already there, a .csy still keeps others out and ours in place.
        std::filesystem::remove(flag);
        FIDOAddress mine = c.address;
        EXPECT_EQ(ob.claimBusy(mine), BusyClaim::Claimed);
        mftest::writeFile(flag, c.content);
        FIDOAddress other = c.address;
        EXPECT_EQ(ob.claimBusy(other), BusyClaim::HeldElsewhere);
        ob.releaseBusy(mine);
        EXPECT_FALSE(mftest::exists(*bsy));
        EXPECT_TRUE(mftest::exists(flag));
        EXPECT_TRUE(log.lines().empty()) << log.utf8().front();
    }
}

// A flag left by a mailer killed with SIGKILL locks the address out no longer: the claim sees
// that its process is gone and takes the address. A flag of another program, of a living
// process or of another host still holds it.
TEST(BusyFlag, FlagOfAKilledMailerIsStale) {
    TempDir tmp;
    RecordingLog log;
    Outbound ob({tmp / "out/", 2, ""}, log);
    FIDOAddress a(2, 5020, 1);
    const std::string flag = tmp / "out/139c0001.bsy";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RecordingLog quiet;
        Outbound own({tmp / "out/", 2, ""}, quiet);
        FIDOAddress b(2, 5020, 1);
        if (own.claimBusy(b) != BusyClaim::Claimed) ::_exit(1);
        for (;;)
            ::pause();
    }
    for (int i = 0; i < 500 && mftest::readFile(flag).empty(); ++i)
        ::usleep(10000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(mftest::exists(flag));
    FIDOAddress mine(2, 5020, 1);
    EXPECT_EQ(ob.claimBusy(mine), BusyClaim::Claimed);
    EXPECT_TRUE(mine.busyHeld);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(std::to_string(child)), std::string::npos) << log.utf8()[0];
    ob.releaseBusy(mine);

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string here = std::string(" ") + host + "\n";
    const std::string gone = std::to_string(child);
    for (const std::string& content :
         {std::string(), "Kolok! " + std::to_string(::getpid()) + here,
          "Kolok! " + gone + " elsewhere.example\n", "Kolok! " + gone + here.substr(0, 3),
          "binkd " + gone + here}) {
        mftest::writeFile(flag, content);
        FIDOAddress b(2, 5020, 1);
        EXPECT_EQ(ob.claimBusy(b), BusyClaim::HeldElsewhere) << content;
        EXPECT_EQ(mftest::readFile(flag), content);
    }
    EXPECT_EQ(log.lines().size(), 1u);
}
