// The value readers: accepted and refused tokens per kind, with their messages.
#include <gtest/gtest.h>

#include "config/reader.h"
#include "tests/config/config_test_util.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct ValueCase {
    const char* kind;
    std::string text;
    int rc;
    std::string value;   // the value read, as text (when rc is 0)
    std::string message; // the message, "" for none
};

std::string readOne(const ValueCase& c, int& rc, CfgReader& r) {
    r.openText("v.ctl", c.text);
    const std::string kind = c.kind;
    const FIDOAddress def(2, 5020, 9999);
    if (kind == "number") {
        std::uint32_t v = 0;
        rc = r.readNumber(v, "N");
        return std::to_string(v);
    }
    if (kind == "speed") {
        int code = 0;
        rc = r.readSpeed(code, "Baud");
        return std::to_string(code);
    }
    if (kind == "colour") {
        std::uint8_t v = 0;
        rc = r.readColour(v, "Status");
        return std::to_string(v);
    }
    if (kind == "yesno") {
        bool v = false;
        rc = r.readYesNo(v, "ZDebug");
        return v ? "1" : "0";
    }
    if (kind == "flavour") {
        int v = 0;
        rc = r.readFlavour(v, "Mode");
        return std::to_string(v);
    }
    if (kind == "mode") {
        bool v = false;
        rc = r.readMode(v);
        return v ? "1" : "0";
    }
    if (kind == "address") {
        std::vector<FIDOAddress> list;
        rc = r.readAddress(list, &def);
        return list.empty() ? "" : list.back().text();
    }
    if (kind == "directory") {
        std::string v;
        rc = r.readDirectory(v, "TBoxes", false);
        return v;
    }
    if (kind == "time") {
        std::optional<WorkTime> w;
        rc = r.readTime(w, "ZMH", "`%s' неверное время в строке %d\n"_cp);
        return w ? *w->text() : "";
    }
    ADD_FAILURE() << kind;
    return "";
}

} // namespace

TEST(ValueReaders, AcceptedAndRefusedTokens) {
    const std::vector<ValueCase> cases = {
        {"number", "1", 0, "1", ""},
        {"number", "4294967295", 0, "4294967295", ""},
        {"number", "0", 2, "", "Не должно быть нуля в строке 1"},
        {"number", "-1", 2, "", "Ожидали `<N>' нашли `-1' в строке 1"},
        {"number", "1k", 2, "", "Ожидали `<N>' нашли `1k' в строке 1"},
        {"number", "4294967296", 2, "", "Ожидали `<N>' нашли `4294967296' в строке 1"},
        {"number", "\n\n", 2, "", "Ожидали `<N>' нашли EOF в строке 3"},
        {"speed", "345600", 0, "13", ""},
        {"speed", "300", 0, "1", ""},
        {"speed", "345601", 2, "", "Неизвестная скорость `345601' в строке 1"},
        {"speed", "fast", 3, "", ""},
        {"colour", "0x1F", 0, "31", ""},
        {"colour", "017", 0, "15", ""},
        {"colour", "255", 0, "255", ""},
        {"colour", "0", 2, "", "Вместо `0' ожидалось `число в диапазоне 1-255' в строке 1"},
        {"colour", "256", 2, "", "Вместо `256' ожидалось `число в диапазоне 1-255' в строке 1"},
        {"colour", "12x", 2, "", "Вместо `12x' ожидалось `число' в строке 1"},
        {"colour", "0x", 2, "", "Вместо `0x' ожидалось `число' в строке 1"},
        {"colour", "09", 2, "", "Вместо `09' ожидалось `число' в строке 1"},
        {"yesno", "yes", 0, "1", ""},
        {"yesno", "NO", 0, "0", ""},
        {"yesno", "Y", 2, "", "Вместо `Y' ожидалось `Yes/No' в строке 1"},
        {"flavour", "crash", 0, "3", ""},
        {"flavour", "Hold", 0, "1", ""},
        {"flavour", "Direct", 2, "", "Вместо `Direct' ожидалось `Hold/Normal/Crash' в строке 1"},
        {"mode", "Terminal", 0, "1", ""},
        {"mode", "BBS", 2, "", "Вместо `BBS' ожидалось `Mailer/Terminal' в строке 1"},
        {"mode", "", 2, "", "Вместо `EOF' ожидалось `Mailer/Terminal' в строке 1"},
        {"address", "2:5020/1.5", 0, "2:5020/1.5", ""},
        {"address", "5030/7", 0, "2:5030/7", ""},
        {"address", "here", 2, "", "Вместо `here' ожидалось `Адpес' в строке 1"},
        {"address", "", 1, "", ""}, // silent at the end of file
        {"directory", "./out", 0, "./out/", ""},
        {"directory", "/fido/", 0, "/fido/", ""},
        {"time", "CM", 0, "CM", ""},
        {"time", "25:00-26:00", 2, "", "`25:00-26:00' неверное время в строке 1"},
    };
    for (const ValueCase& c : cases) {
        Messages m;
        int rc = -1;
        CfgReader r(nullptr, m.sink());
        const std::string v = readOne(c, rc, r);
        const std::string where = std::string(c.kind) + " `" + c.text + "'";
        EXPECT_EQ(rc, c.rc) << where;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << where;
        }
        EXPECT_EQ(m.all(), c.message.empty() ? "" : c.message + "\n") << where;
    }
}

TEST(ValueReaders, SpeedReaderKeepsTheLastNumber) {
    Messages m;
    CfgReader r(nullptr, m.sink());
    r.openText("v", "19200 1234");
    int code = 0;
    EXPECT_EQ(r.readSpeed(code, "Baud"), 0);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(r.lastSpeed(), 19200u);
    EXPECT_EQ(r.readSpeed(code, "Baud"), 2);
    EXPECT_EQ(r.lastSpeed(), 1234u);
    EXPECT_EQ(code, 7);
}
