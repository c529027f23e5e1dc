// The keyword tables: every keyword unique and reached by the parser, and the defaults (load
// time and of a section without the keyword) those of the reader before the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "config/keywords.h"
#include "tests/config/config_test_util.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct Row {
    std::string section, keyword, value;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.section << " " << r.keyword << " `" << r.value << "'";
}

std::vector<Row> rowsOf(const Settings& s) {
    std::vector<Row> rows;
    forEachSetting(s, [&](const char* section, const char* keyword, const std::string& v) {
        rows.push_back({section, keyword, v});
    });
    return rows;
}

std::string cased(std::string s, int (*f)(int)) {
    for (char& c : s)
        c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return s;
}

// Keywords unique (in any case), whole words only, at most 64 a section (the parser keeps a
// bit per row), and not the section's end.
template <class T> void checkTable(const KeywordTable<T>& t) {
    ASSERT_LE(t.rows.size(), 64u) << t.section;
    std::set<std::string> words;
    for (const Keyword<T>& k : t.rows) {
        const std::string w = k.word;
        EXPECT_TRUE(words.insert(cased(w, ::tolower)).second) << t.section << " " << w;
        EXPECT_NE(cased(w, ::tolower), "end") << t.section;
        EXPECT_EQ(t.find(w), &k) << t.section << " " << w;
        EXPECT_EQ(t.find(cased(w, ::toupper)), &k) << t.section << " " << w;
        EXPECT_EQ(t.find(cased(w, ::tolower)), &k) << t.section << " " << w;
        EXPECT_EQ(t.find(w + "x"), nullptr) << t.section << " " << w;
        EXPECT_NE(t.find(w.substr(0, w.size() - 1)), &k)
            << t.section << " " << w; // no abbreviation
    }
}

// The keyword at the end of the file: its reader runs and asks for the value, so the message
// never names the keyword itself as unexpected.
void checkReached(const std::string& text, const std::string& keyword) {
    ReadResult r = readText(text + "\n " + keyword);
    EXPECT_EQ(r.rc, 1) << keyword;
    const std::string all = r.messages.all();
    EXPECT_EQ(all.find("`" + keyword + "'"), std::string::npos) << keyword << ": " << all;
    EXPECT_NE(all.find("в строке 9"), std::string::npos) << keyword << ": " << all;
}

// Every global keyword of a fresh Settings, as the reader before the tables had them.
const std::vector<Row> kFresh = {
    {"Miscellaneous", "ZDebug", "No"},
    {"Miscellaneous", "EMSIDebug", "No"},
    {"Miscellaneous", "PasswordAbort", "No"},
    {"Miscellaneous", "DiscardPartialPKT", "Yes"},
    {"Miscellaneous", "DOSTime", "No"},
    {"Miscellaneous", "HoldOnCall", "No"},
    {"Miscellaneous", "ScanBefore", "Yes"},
    {"Miscellaneous", "ScanAfter", "Yes"},
    {"Miscellaneous", "RetryAfterExtern", "Yes"},
    {"Miscellaneous", "Circle", "60 30"},
    {"Miscellaneous", "ReScan", "600"},
    {"Miscellaneous", "LogBuffer", "4096"},
    {"Miscellaneous", "BSYMaxAge", "10800"},
    {"Miscellaneous", "BSYCheck", "0"},
    {"Miscellaneous", "InBound", "./inbound/"},
    {"Miscellaneous", "Protected", "<NULL>"},
    {"Miscellaneous", "OutBound", "<NULL> 0"},
    {"Miscellaneous", "Flags", "<NULL>"},
    {"Miscellaneous", "TBoxes", "<NULL>"},
    {"Miscellaneous", "TimeSlice", "Yes"},
    {"Miscellaneous", "Sound", "No"},
    {"Miscellaneous", "Alarm", "No"},
    {"Miscellaneous", "ZMH", "<NULL>"},
    {"Miscellaneous", "CallTime", "<NULL>"},
    {"Miscellaneous", "AnswerTime", "<NULL>"},
    {"Miscellaneous", "ReDial", "0"},
    {"Miscellaneous", "MaxTry", "0"},
    {"Miscellaneous", "WaitMailer", "120000"},
    {"Miscellaneous", "MaxInComing", "0"},
    {"Miscellaneous", "MaxOutGoing", "0"},
    {"Miscellaneous", "Execute", "Mailer"},
    {"Miscellaneous", "EMSILog", "<NULL>"},
    {"Miscellaneous", "LogName", "Kolok!.Log"},
    {"Miscellaneous", "Password", "Kolok!.Pwd"},
    {"Miscellaneous", "BaseName", "<NULL>"},
    {"Miscellaneous", "Frame", "<NULL>"},
    {"Miscellaneous", "Schedule", "Kolok!.Sch"},
    {"Miscellaneous", "Compiled", "Kolok!.Scc"},
    {"Miscellaneous", "Trashhold", "3600"},
    {"Miscellaneous", "Priority", "Regular"},
    {"Miscellaneous", "ForeGroundDelta", "0"},
    {"Miscellaneous", "EmptyExit", "0"},
    {"Miscellaneous", "LogCharset", "CP866"},
    {"Modem", "Port", "<NULL>"},
    {"Modem", "Device", "<NULL>"},
    {"Modem", "Baud", "9600"},
    {"Modem", "Init", "<NULL>"},
    {"Modem", "Answer", "<NULL>"},
    {"Modem", "HangUp", "<NULL>"},
    {"Modem", "DialPrefix", "<NULL>"},
    {"Modem", "DialSuffix", "<NULL>"},
    {"Modem", "AfterDial", "<NULL>"},
    {"Modem", "Carrier", "0"},
    {"Modem", "Delay", "0"},
    {"Modem", "FailSafe", "60000"},
    {"Modem", "Monitor", "0"},
    {"Modem", "FOSSIL", "Block"},
    {"Modem", "FlowControl", "HardWare"},
    {"Modem", "BreakMode", "No"},
    {"Modem", "Window", "No"},
    {"Modem", "QueueStats", "No"},
    {"Modem", "Collision", "No"},
    {"Modem", "FuckingTelebit", "No"},
    {"Modem", "ARQ", ""},
    {"Modem", "WindowAt", "3 3"},
    {"Modem", "WindowOff", "5"},
    {"Modem", "MinInBound", "0"},
    {"Modem", "MinOutBound", "0"},
    {"Modem", "Special", ""},
    {"Protocol", "ZStartBlock", "0"},
    {"Protocol", "ZBaseTimeOut", "120"},
    {"Protocol", "ZCheckCpsAfter", "0"},
    {"Protocol", "ZTimeOut", ""},
    {"Protocol", "ZMinOutCps", ""},
    {"Protocol", "ZMinInCps", ""},
    {"EMSI", "Address", ""},
    {"EMSI", "System", "System"},
    {"EMSI", "SysOp", "SysOp"},
    {"EMSI", "Place", "Unknown city"},
    {"EMSI", "Phone", "-Unpublished-"},
    {"EMSI", "Speed", "300"},
    {"EMSI", "Flags", "MO"},
    {"EMSI", "BinkpPlain", "No"},
    {"Video", "VideoMode", "0"},
    {"Video", "Status", "0"},
    {"Video", "StatusLampOn", "0"},
    {"Video", "StatusLampOff", "0"},
    {"Video", "Border", "0"},
    {"Video", "Action", "0"},
    {"Video", "ActionBold", "0"},
    {"Video", "Abort", "0"},
    {"Video", "PopUp", "0"},
    {"Video", "PopUpItem", "0"},
    {"Video", "PopUpBold", "0"},
    {"Video", "Terminal", "0"},
    {"Video", "Help", "0"},
    {"Video", "HelpBold", "0"},
    {"Video", "QueueCrash", "0"},
    {"Video", "QueueNormal", "0"},
    {"Video", "QueueHold", "0"},
    {"Video", "QueuePtr", "0"},
    {"Video", "ModemTo", "0"},
    {"Video", "ModemCtl", "0"},
    {"Translate", "Local", "<NULL>"},
    {"Translate", "Country", "<NULL>"},
    {"Translate", "International", "<NULL>"},
    {"Translate", "Area", ""},
    {"XLAT", "In", ""},
    {"XLAT", "Out", ""},
    {"XLAT", "Answer", ""},
    {"XLAT", "Display", ""},
    {"XLAT", "XLATfile", "<NULL>"},
    {"Process", "Online", ""},
    {"Process", "After", ""},
    {"Process", "Process", "Multi"},
    {"Process", "Flag", ""},
    {"FREQ", "SessionTime", "0"},
    {"FREQ", "SessionSize", "0"},
    {"FREQ", "DayTime", "0"},
    {"FREQ", "DaySize", "0"},
    {"FREQ", "WeekTime", "0"},
    {"FREQ", "WeekSize", "0"},
    {"FREQ", "MonthTime", "0"},
    {"FREQ", "MonthSize", "0"},
    {"FREQ", "FREQ", "No"},
    {"FREQ", "Time", "<NULL>"},
    {"FREQ", "Path", ""},
    {"FREQ", "Tree", ""},
    {"FREQ", "Alias", ""},
    {"FREQ", "BaseFile", "Kolok!.Frq"},
    {"FREQ", "MinBaud", "0"},
    {"FREQ", "Policy", "<NULL>"},
    {"FREQ", "ASyncProcessor", "Yes"},
    {"EchoSplit", "Size", "0"},
    {"EchoSplit", "Circle", "600"},
    {"EchoSplit", "Delete", "No"},
    {"External", "BBS", "No"},
    {"External", "Time", "<NULL>"},
    {"External", "MinBaud", "0"},
    {"External", "Connect", ""},
    {"External", "HandShake", ""},
    {"External", "RunBBS", "<NULL>"},
};

} // namespace

TEST(KeywordTables, KeywordsAreUniqueWholeWordsAndReachedByTheParser) {
    for (const auto& t : globalKeywordTables()) {
        checkTable(t);
        for (const auto& k : t.rows)
            checkReached(kUsableHead + "Define " + t.section, k.word);
    }
    checkTable(systemKeywordTable());
    for (const auto& k : systemKeywordTable().rows)
        checkReached(kUsableHead + "Define 2:5020/1", k.word);
    checkTable(hiddenKeywordTable());
    for (const auto& k : hiddenKeywordTable().rows)
        checkReached(kUsableHead + "Define 2:5020/1 Hidden", k.word);
}

TEST(KeywordTables, DefaultsAreThoseOfTheEarlierReader) {
    EXPECT_EQ(rowsOf(Settings()), kFresh);
    const Settings fresh;
    EXPECT_EQ(fresh.flags1, flag1::ASyncProcessor);
    EXPECT_EQ(fresh.flags2, flag2::DiscardPartialPKT | flag2::ScanBefore | flag2::ScanAfter |
                                flag2::RetryAfterExtern);
    // A system record is made without its table (the password file makes them too): the
    // rows' defaults are those of the record.
    auto systemRows = [](const SystemSection& s) {
        std::vector<Row> rows;
        forEachSetting(s, [&](const char* section, const char* keyword, const std::string& v) {
            rows.push_back({section, keyword, v});
        });
        return rows;
    };
    SystemSection record, fromRows;
    fromRows.Mode = 0;
    fromRows.Carrier = 7;
    systemKeywordTable().setDefaults(fromRows);
    EXPECT_EQ(systemRows(fromRows), systemRows(record));

    // Sections without their keywords, after sections that set them: these keywords take the
    // section's value, every other one keeps its value.
    ReadResult r = readText(
        "Define Miscellaneous WaitMailer 5 MaxInComing 7 MaxOutGoing 7 Sound No Alarm No ZMH CM"
        " CallTime CM AnswerTime CM End\n"
        "Define Modem Port 1 Window Yes End Define Process Process Once End\n"
        "Define FREQ SessionTime 1 SessionSize 1 DayTime 1 DaySize 1 WeekTime 1 WeekSize 1"
        " MonthTime 1 MonthSize 1 End\n"
        "Define Miscellaneous End Define Modem Port 1 End Define Protocol End Define EMSI End"
        " Define Video End Define Translate End Define XLAT End Define Process End"
        " Define FREQ End Define EchoSplit End Define External End Complete.");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    const std::map<std::string, std::string> changed = {{"Sound", "Yes"},
                                                        {"Alarm", "Yes"},
                                                        {"WaitMailer", "0"},
                                                        {"Port", "1"},
                                                        {"Collision", "Yes"}};
    std::vector<Row> expected = kFresh;
    for (Row& row : expected)
        if (changed.count(row.keyword) && row.section != "EMSI")
            row.value = changed.at(row.keyword);
    EXPECT_EQ(rowsOf(r.settings), expected);
}

TEST(KeywordTables, SystemRowsHideThePassword) {
    ReadResult r = readText(kUsableHead + "Define 2:5020/1 Password secret Hidden Phone 1 End End");
    ASSERT_EQ(r.rc, 0) << r.messages.all();
    std::map<std::string, std::string> values;
    forEachSetting(r.settings.systems.at(0),
                   [&](const char* section, const char* keyword, const std::string& v) {
                       values[std::string(section) + " " + keyword] = v;
                   });
    EXPECT_EQ(values.at("<address> Password"), "<set>");
    EXPECT_EQ(values.at("Hidden Phone"), "1");
    EXPECT_EQ(values.at("<address> Carrier"), "30"); // the modem's wait
}
