// The session batch over a recording sender: the order of flavours, the file list rewrite, the
// link words of the remote, hold mail, ZMH and the clean-up, as a table of outbound scenarios.
#include "mailflow/session_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "mailflow/policy_setup.h"
#include "mailflow/session_flags.h"
#include "tests/mailflow/helpers.h"

namespace kolok {
namespace {

namespace fs = std::filesystem;
using mftest::readFile;
using mftest::RecordingLog;
using mftest::TempDir;
using mftest::writeFile;
using F = SessionFlags;

class RecordingTransfer : public BatchTransfer {
  public:
    std::vector<std::string> sent; // file names as on disk, "<end -1>" / "<end -2>"
    std::vector<std::string> sentAs;
    // A file name with no entry here counts as Sent, so a test lists only the names that must
    // fail, be skipped or be put off.
    std::map<std::string, FileSendResult> results; // by file name: the sender's result
    // An empty path is the batch's closing call and not a file: its sequence number becomes the
    // marker text, and it adds nothing to sentAs. The entries of sentAs therefore line up with the
    // file entries of sent.
    FileSendResult send(const std::string& path, const std::string& as, int sequence,
                        int) override {
        if (path.empty()) {
            sent.push_back("<end " + std::to_string(sequence) + ">");
            return FileSendResult::Sent;
        }
        // Files must be numbered from 0 without gaps: the first call carries 0 while sent is still
        // empty, the next carries 1. A file that is put off uses up a number too, since it is
        // recorded like the others.
        EXPECT_EQ(sequence, static_cast<int>(sent.size()));
        // The directory part is dropped so that expected lists do not depend on the temporary
        // path. Two files of the same name in different directories would share one entry in
        // results.
        std::string name = fs::path(path).filename().string();
        sent.push_back(name);
        sentAs.push_back(as);
        auto it = results.find(name);
        return it == results.end() ? FileSendResult::Sent : it->second;
    }
};

// A window that is open at every moment, so the ZMH row gives the same outcome whatever time the
// tests run.
class AlwaysZmh : public CallWindow {
  public:
    bool valid() const override { return true; }
    bool inside(std::time_t) const override { return true; }
    void printOn(std::ostream&) const override {}
};

// The base name of kRemote in the expected lists is net and node in hex, four digits each: 5020 is
// 139c and 2 is 0002, which gives 139c0002. Changing this address means changing those lists as
// well.
const FIDOAddress kRemote(2, 5020, 2), kSecond(2, 5020, 3), kOwn(2, 5020, 1);

// Members are built in the order they are declared, not in the order of the constructor's list.
// The directory and log must stay ahead of outbound, and outbound ahead of reply, because each is
// used to build what follows. Destruction runs in reverse, so the directory goes last.
struct Rig {
    Rig() : outbound(OutboundOptions{dir / "out/", 2, dir / "tbox/"}, log) {}
    TempDir dir;
    RecordingLog log;
    Outbound outbound;
    NodePolicy policy;
    RecordingTransfer transfer;
    BatchRequests requests;
    // Called while reply is being initialised, so it may use only constants or members declared
    // above reply.
    ReplyOptions replyOptions() const {
        ReplyOptions o;
        o.origin = kOwn;
        o.systemName = "Test";
        return o;
    }
    ReplyWriter reply{log, outbound, replyOptions()};

    // The result is dereferenced without a check, so the address must be one for which the
    // outbound has a base name.
    std::string base(const FIDOAddress& a = kRemote) { return *outbound.baseName(a); }
    // {B}: base name of the remote, {S}: of the second address, {T}: box root, {D}: data dir.
    std::string expand(std::string s) {
        // {T} ends without a slash on purpose: "{T}/box.zip" lies inside the remote's box, while
        // "{T}c/box-c.zip" lies in a sibling directory whose name has a c added.
        const std::pair<std::string, std::string> keys[] = {
            {"{B}", base()},
            {"{S}", base(kSecond)},
            {"{T}", dir / "tbox/" + *tboxName(kRemote)},
            {"{D}", dir / "data"}};
        // Each key is replaced until none is left, searching from the start each time. A value
        // that contained its own key would keep this loop running forever.
        for (const auto& [k, v] : keys)
            for (std::size_t p; (p = s.find(k)) != std::string::npos;)
                s.replace(p, k.size(), v);
        return s;
    }
    // The remote's main address must come first: the PUP row expects mail for the first entry
    // only.
    BatchAddresses addresses(bool two = false) {
        BatchAddresses list{QueueEntry(NodeConfig(kRemote, policy))};
        if (two) list.emplace_back(NodeConfig(kSecond, policy));
        return list;
    }
};

// Table rows fill these fields by position, and most leave out rc to get Done. A new field belongs
// at the end, because one put in the middle would shift the values of every row.
struct Scenario {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // path, content
    std::uint32_t flags = 0;
    bool incoming = true;
    // Matters only when incoming is false: the rows expect a .hut packet to go to a caller in any
    // case, but on our own call only with this set.
    bool holdOnCall = false;
    bool zmh = false;
    bool two = false;
    // Keyed by the bare file name, as the recorder looks it up, and not by a placeholder path.
    std::map<std::string, FileSendResult> results;
    std::vector<std::string> sent;                                         // in order
    // Both path and content are expanded, so an expected list file may name its entries with {D}.
    // Empty content means that the file must exist with no bytes, which differs from none.
    std::vector<std::pair<std::string, std::optional<std::string>>> after; // none: gone
    // Some texts have a Latin letter inside a Russian word, such as the p in "запpос". It is a
    // different byte in CP866, so copy these strings exactly and do not retype them.
    std::vector<std::string> logs;                                         // UTF-8 parts
    BatchResult rc = BatchResult::Done;
};

// The closing marker tells how a batch ended: <end -1> after files were sent, <end -2> when there
// was nothing to send, and no marker at all when a transfer failed. With two addresses there is
// still one marker for the whole batch.
const std::vector<Scenario>& scenarios() {
    // In list files a sent line's first character decides the fate of its file: # empties it, ^
    // deletes it, no mark keeps it, and ~ marks a line already sent, which is not offered again.
    // Take the list "#a.txt, ^b.zip, blank, c.zip" with b.zip failing: a.txt is emptied and its
    // line dropped, b.zip stays on disk, c.zip is never tried, and the list is rewritten as
    // "^b.zip, c.zip" without the blank line.
    static const std::vector<Scenario> table = {
        {"order of flavours",
         {{"{B}.iut", "i"},
          {"{B}.cut", "c"},
          {"{D}/c.txt", "c"},
          {"{B}.clo", "{D}/c.txt\n"},
          {"{T}c/box-c.zip", "x"},
          {"{B}.dut", "d"},
          {"{B}.out", "o"},
          {"{B}.nut", "n"},
          {"{D}/f.txt", "f"},
          {"{B}.flo", "{D}/f.txt\n"},
          {"{T}/box.zip", "b"},
          {"{B}.req", "FILES\n"},
          {"{B}.hut", "h"},
          {"{D}/h.txt", "h"},
          {"{B}.hlo", "{D}/h.txt\n"},
          {"{B}.qut", "q"},
          {"{B}.rut", "r"}},
         0,
         true,
         false,
         false,
         false,
         {},
         {"139c0002.iut", "139c0002.cut", "c.txt", "box-c.zip", "139c0002.dut", "139c0002.out",
          "139c0002.nut", "f.txt", "box.zip", "139c0002.req", "139c0002.hut", "h.txt",
          "139c0002.qut", "139c0002.rut", "<end -1>"},
         {{"{B}.out", std::nullopt},
          {"{B}.flo", std::nullopt},
          {"{D}/f.txt", "f"},
          {"{B}.req", "FILES\n"},
          {"{T}", std::nullopt},
          {"{T}c", std::nullopt}},
         {}},
        {"list actions: truncate, delete, keep; missing and empty lines dropped",
         {{"{D}/a.txt", "aaa"},
          {"{D}/b.zip", "bbb"},
          {"{D}/e.txt", ""},
          {"{B}.flo", "#{D}/a.txt\n^{D}/b.zip\n{D}/missing.txt\n\n$junk\n{D}/e.txt\n"}},
         0,
         true,
         false,
         false,
         false,
         {},
         {"a.txt", "b.zip", "<end -1>"},
         {{"{D}/a.txt", ""},
          {"{D}/b.zip", std::nullopt},
          {"{B}.flo", std::nullopt},
          {"{B}.xlo", std::nullopt}},
         {"Hевозможно найти `", "Пустой `"}},
        {"transfer breaks on the second line: the list keeps it and the rest",
         {{"{D}/a.txt", "aaa"},
          {"{D}/b.zip", "bbb"},
          {"{D}/c.zip", "ccc"},
          {"{B}.flo", "#{D}/a.txt\n^{D}/b.zip\n\n{D}/c.zip\n"}},
         0,
         true,
         false,
         false,
         false,
         {{"b.zip", FileSendResult::Failed}},
         {"a.txt", "b.zip"},
         {{"{D}/a.txt", ""}, {"{D}/b.zip", "bbb"}, {"{B}.flo", "^{D}/b.zip\n{D}/c.zip\n"}},
         {},
         BatchResult::Failed},
        {"Unix lists: names keep blanks and bytes above 127; lines already sent stay as written",
         {{"{D}/my file.txt", "aaa"},
          {"{D}/файл.zip", "bbb"},
          {"{D}/old.zip", "ooo"},
          {"{D}/tab.txt", "t"},
          {"{B}.dlo", "^{D}/my file.txt  \r\n#{D}/файл.zip\n~{D}/old.zip\n\t{D}/tab.txt\t\n"}},
         0,
         true,
         false,
         false,
         false,
         {{"tab.txt", FileSendResult::NotNow}},
         {"my file.txt", "файл.zip", "tab.txt", "<end -1>"},
         {{"{D}/my file.txt", std::nullopt},
          {"{D}/файл.zip", ""},
          {"{D}/old.zip", "ooo"},
          {"{B}.dlo", "~{D}/old.zip\n{D}/tab.txt\n"}},
         {}},
        {"a list holding only lines already sent is done",
         {{"{D}/old.zip", "ooo"}, {"{B}.dlo", "~{D}/old.zip\n"}},
         0,
         true,
         false,
         false,
         false,
         {},
         {"<end -2>"},
         {{"{D}/old.zip", "ooo"}, {"{B}.dlo", std::nullopt}, {"{B}.xlo", std::nullopt}},
         {}},
        {"a cut keeps the unsent lines with their blanks and the lines already sent",
         {{"{D}/a b.zip", "ab"},
          {"{D}/c d.zip", "cd"},
          {"{B}.flo", "^{D}/a b.zip\n~{D}/old.zip\n {D}/c d.zip \n"}},
         0,
         true,
         false,
         false,
         false,
         {{"a b.zip", FileSendResult::Failed}},
         {"a b.zip"},
         {{"{D}/a b.zip", "ab"},
          {"{B}.flo", "^{D}/a b.zip\n~{D}/old.zip\n{D}/c d.zip\n"},
          {"{B}.xlo", std::nullopt}},
         {},
         BatchResult::Failed},
        {"receiver cannot take a file now: it stays, the list goes on",
         {{"{D}/a.txt", "aaa"}, {"{D}/b.zip", "bbb"}, {"{B}.flo", "^{D}/a.txt\n^{D}/b.zip\n"}},
         0,
         true,
         false,
         false,
         false,
         {{"a.txt", FileSendResult::NotNow}},
         {"a.txt", "b.zip", "<end -1>"},
         {{"{D}/a.txt", "aaa"}, {"{D}/b.zip", std::nullopt}, {"{B}.flo", "^{D}/a.txt\n"}},
         {}},
        {"HXT: the packet goes, the bundle's line stays",
         {{"{D}/x.su0", "bundle"}, {"{D}/y.pkt", "pkt"}, {"{B}.flo", "^{D}/x.su0\n^{D}/y.pkt\n"}},
         F::HXT,
         true,
         false,
         false,
         false,
         {},
         {"y.pkt", "<end -1>"},
         {{"{B}.flo", "^{D}/x.su0\n"}, {"{D}/y.pkt", std::nullopt}},
         {"Обнаружен HXT. Передача `"}},
        {"NPU: nothing is sent",
         {{"{B}.out", "o"}},
         F::NPU,
         true,
         false,
         false,
         false,
         {},
         {"<end -2>"},
         {{"{B}.out", "o"}},
         {"Обнаружен NPU, передача не производится"}},
        {"HAT: nothing is sent",
         {{"{B}.out", "o"}},
         F::HAT,
         true,
         false,
         false,
         false,
         {},
         {"<end -2>"},
         {{"{B}.out", "o"}},
         {"Обнаружен HAT, передача не производится"}},
        {"PUP: only the first address gets mail",
         {{"{B}.out", "o"}, {"{S}.out", "s"}},
         F::PUP,
         true,
         false,
         false,
         true,
         {},
         {"139c0002.out", "<end -1>"},
         {{"{S}.out", "s"}},
         {"Обнаружен PUP, для AKA почта не передается", "Пеpедача для 2:5020/2"}},
        {"hold mail goes to a caller",
         {{"{B}.hut", "h"}},
         0,
         true,
         false,
         false,
         false,
         {},
         {"139c0002.hut", "<end -1>"},
         {{"{B}.hut", std::nullopt}},
         {}},
        {"hold mail stays on our own call",
         {{"{B}.hut", "h"}},
         0,
         false,
         false,
         false,
         false,
         {},
         {"<end -2>"},
         {{"{B}.hut", "h"}},
         {"Ничего нет для 2:5020/2"}},
        {"hold mail on our own call with HoldOnCall",
         {{"{B}.hut", "h"}},
         0,
         false,
         true,
         false,
         false,
         {},
         {"139c0002.hut", "<end -1>"},
         {{"{B}.hut", std::nullopt}},
         {}},
        {"ZMH: packets go, files and requests wait",
         {{"{B}.out", "o"}, {"{D}/f.zip", "f"}, {"{B}.flo", "{D}/f.zip\n"}, {"{B}.req", "X\n"}},
         0,
         true,
         false,
         true,
         false,
         {},
         {"139c0002.out", "<end -1>"},
         {{"{B}.flo", "{D}/f.zip\n"}, {"{B}.req", "X\n"}},
         {"В ZMH передача `", "В ZMH файловые запpосы не посылаем"}},
        {"requests refused by the remote's flags",
         {{"{B}.req", "X\n"}},
         F::NRQ,
         true,
         false,
         false,
         false,
         {},
         {"<end -2>"},
         {{"{B}.req", "X\n"}},
         {"Система не поддеpживает файловые запpосы"}},
        {"nothing for either address",
         {},
         0,
         true,
         false,
         false,
         true,
         {},
         {"<end -2>"},
         {},
         {"Ничего нет для 2:5020/2", "Ничего нет для 2:5020/3"}},
        {"a packet the receiver skipped is deleted",
         {{"{B}.out", "o"}},
         0,
         true,
         false,
         false,
         false,
         {{"139c0002.out", FileSendResult::Skipped}},
         {"139c0002.out", "<end -1>"},
         {{"{B}.out", std::nullopt}},
         {}},
    };
    return table;
}

class BatchScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BatchScenario, Runs) {
    const Scenario& s = GetParam();
    Rig rig;
    // The files must be on disk before sendBatch looks for them. Content is expanded too, because
    // list files hold full paths.
    for (const auto& [path, content] : s.files)
        writeFile(rig.expand(path), rig.expand(content));
    rig.transfer.results = s.results;
    BatchOptions options;
    options.HoldOnCall = s.holdOnCall;
    if (s.zmh) options.zmh = std::make_shared<AlwaysZmh>();
    SessionBatch batch(rig.log, rig.outbound, rig.transfer, rig.reply, rig.requests, options);
    BatchAddresses list = rig.addresses(s.two);
    EXPECT_EQ(batch.sendBatch(s.incoming, std::nullopt, s.flags, 1, list), s.rc);
    // The whole sequence is compared, so an extra send, a wrong order or a wrong closing marker
    // fails the row.
    EXPECT_EQ(rig.transfer.sent, s.sent);
    for (const auto& [path, content] : s.after) {
        const std::string p = rig.expand(path);
        if (!content)
            EXPECT_FALSE(fs::exists(p)) << p;
        else
            EXPECT_EQ(readFile(p), rig.expand(*content)) << p;
    }
    // Only the presence of each part is checked; further log lines and their order do not matter.
    for (const std::string& part : s.logs)
        EXPECT_TRUE(rig.log.contains(cp866FromUtf8(part)))
            << part << "\n"
            << ::testing::PrintToString(rig.log.utf8());
}

// Test names come from the row's position, counted from 0, so case7 is the HXT row. Inserting a
// row renumbers all the rows after it.
INSTANTIATE_TEST_SUITE_P(Table, BatchScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SessionBatch, PacketsAreSentUnderDistinctTimeNames) {
    Rig rig;
    writeFile(rig.expand("{B}.cut"), "c");
    writeFile(rig.expand("{B}.out"), "o");
    BatchOptions options;
    // Written in hex so that its digits can be compared with the expected names: the first packet
    // takes 2F5A1B3C, the second the next value, 2F5A1B3D.
    options.clock = [] { return std::time_t(0x2F5A1B3C); };
    SessionBatch batch(rig.log, rig.outbound, rig.transfer, rig.reply, rig.requests, options);
    BatchAddresses list = rig.addresses();
    ASSERT_EQ(batch.sendBatch(true, std::nullopt, 0, 1, list), BatchResult::Done);
    // One clock second for both: the second packet must not carry the first one's name.
    EXPECT_EQ(rig.transfer.sentAs, (std::vector<std::string>{"2F5A1B3C.Pkt", "2F5A1B3D.Pkt"}));
}

TEST(SessionBatch, ViolationSendsOnlyTheReplyPacket) {
    Rig rig;
    writeFile(rig.expand("{B}.out"), "o");
    writeFile(rig.expand("{B}.rut"), "r");
    SessionBatch batch(rig.log, rig.outbound, rig.transfer, rig.reply, rig.requests, {});
    // Must be set before sendBatch. The ordinary .out packet then stays on disk while the .rut
    // packet still goes, and the batch closes with the normal marker.
    batch.setViolation(true);
    BatchAddresses list = rig.addresses(true);
    ASSERT_EQ(batch.sendBatch(true, std::nullopt, 0, 1, list), BatchResult::Done);
    EXPECT_EQ(rig.transfer.sent, (std::vector<std::string>{"139c0002.rut", "<end -1>"}));
    EXPECT_TRUE(fs::exists(rig.expand("{B}.out")));
}

TEST(SessionBatch, TimeLimitEndsSending) {
    Rig rig;
    writeFile(rig.expand("{B}.out"), "o");
    SessionBatch batch(rig.log, rig.outbound, rig.transfer, rig.reply, rig.requests, {});
    // The session began 120 seconds ago with a limit of 60, so it is over before the first file,
    // however fast the test runs. The limit is in seconds, while the log gives it in minutes: 60 /
    // 60 = 1.
    batch.setSessionTime(std::time(nullptr) - 120, 60);
    BatchAddresses list = rig.addresses();
    EXPECT_EQ(batch.sendBatch(true, std::nullopt, 0, 1, list), BatchResult::Failed);
    EXPECT_TRUE(rig.transfer.sent.empty()); // no end call after a failure
    EXPECT_TRUE(rig.log.contains(cp866FromUtf8("Вpемя сессии истекло (1 мин.)")));
}

TEST(SessionBatch, CleanupKeepsTheRequestUntilASuccessfulSession) {
    Rig rig;
    writeFile(rig.expand("{B}.req"), "X\n");
    writeFile(rig.expand("{B}.rut"), "r");
    writeFile(rig.expand("{B}.rlo"), "");
    writeFile(rig.expand("{D}/q.txt"), "qq");
    writeFile(rig.expand("{D}/q r.txt"), "rr");
    // Expanded by hand, since writeFile stores the text as given. The second name contains a
    // blank, so this also checks that the line is taken as one whole path.
    writeFile(rig.expand("{B}.qlo"), rig.expand("^{D}/q.txt\n#{D}/q r.txt\n"));
    SessionBatch batch(rig.log, rig.outbound, rig.transfer, rig.reply, rig.requests, {});
    BatchAddresses list = rig.addresses();
    // The claim has to succeed first, as the check on {B}.bsy below is about the clean-up giving
    // it up.
    ASSERT_EQ(rig.outbound.claimBusy(list[0]), BusyClaim::Claimed);
    // After a failed session the request must survive for another try, while reply files and the
    // .qlo list are cleared and its marks carried out: q.txt is deleted and "q r.txt" emptied.
    batch.sessionCleanup(false, list);
    EXPECT_TRUE(fs::exists(rig.expand("{B}.req")));
    EXPECT_EQ(readFile(rig.expand("{D}/q r.txt")), "");
    for (const char* gone : {"{B}.rut", "{B}.rlo", "{B}.qlo", "{D}/q.txt", "{B}.bsy"})
        EXPECT_FALSE(fs::exists(rig.expand(gone))) << gone;
    // The second run finds the reply files and busy flag already gone and must cope with that; the
    // success argument is what now removes the request.
    batch.sessionCleanup(true, list);
    EXPECT_FALSE(fs::exists(rig.expand("{B}.req")));
    EXPECT_TRUE(rig.log.contains(cp866FromUtf8("Удаляю запpос `")));
}

} // namespace
} // namespace kolok
