#include "ui/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp866.h"
#include "tests/support/memory_dialog_host.h"

namespace kolok::ui {
namespace {

using test::keys;
using test::MemoryDialogHost;
namespace pc = test::pc;

struct InputCase {
    const char* name;
    std::size_t n;
    std::string buffer;
    std::vector<int> keys;
    std::string expect;
    int rc;
};

TEST(InputBox, EditingKeysAndEndings) {
    const int altD = pc::alt('D');
    const InputCase cases[] = {
        {"End then typing appends; Alt-D accepts", 65, "AT|",
         keys({{pc::End}, pc::text("I"), {altD}}), "AT|I", 0},
        {"typing starts at the front", 65, "AT|", keys({pc::text("x"), {altD}}), "xAT|", 0},
        {"Backspace deletes before the cursor",
         65,
         "AT|",
         {pc::End, pc::Backspace, 'I', altD},
         "ATI",
         0},
        {"Backspace at the front does nothing", 65, "AT", {pc::Backspace, altD}, "AT", 0},
        {"Delete at the cursor", 65, "AT|", {pc::Home, pc::Delete, altD}, "T|", 0},
        {"Delete at the end does nothing", 65, "AT", {pc::End, pc::Delete, altD}, "AT", 0},
        {"Left moves inside the field", 65, "AT|", {pc::End, pc::Left, 'Z', altD}, "ATZ|", 0},
        {"Right stops at the end of the text",
         65,
         "AT|",
         {pc::Right, pc::Right, pc::Right, pc::Right, pc::Right, 'Q', altD},
         "AT|Q",
         0},
        {"Home goes back to the front", 65, "AT", {pc::End, pc::Home, '+', altD}, "+AT", 0},
        {"a full field drops its last character on insert",
         5,
         "ABCDE",
         {pc::Right, 'x', altD},
         "AxBCD",
         0},
        {"nothing is inserted at the maximum length", 3, "ABC", {pc::End, 'x', altD}, "ABC", 0},
        {"a longer buffer is cut to n", 4, "ABCDEFG", {altD}, "ABCD", 0},
        {"control characters are not inserted", 65, "AT", {pc::End, 1, 2, 31, altD}, "AT", 0},
        {"trailing blanks go", 65, "ATI", {pc::End, ' ', ' ', altD}, "ATI", 0},
        {"Esc cancels and keeps the edited text",
         65,
         "AT|",
         {pc::End, pc::Backspace, 'I', pc::Esc},
         "ATI",
         1},
        {"Enter in the field moves on, a second Enter accepts",
         65,
         "AT",
         {pc::Enter, pc::Enter},
         "AT",
         0},
        {"the Enter that leaves the field is consumed", 65, "AT", {pc::Enter, pc::Esc}, "AT", 1},
        {"Tab, Tab: Enter on the cancel button", 65, "AT", {pc::Tab, pc::Tab, pc::Enter}, "AT", 1},
        {"Shift-Tab from the field wraps to cancel", 65, "AT", {pc::ShiftTab, pc::Space}, "AT", 1},
        {"Tab three times is back in the field",
         65,
         "AT",
         {pc::Tab, pc::Tab, pc::Tab, pc::End, 'Z', altD},
         "ATZ",
         0},
        {"Down leaves the field, Up comes back",
         65,
         "A",
         {pc::Down, pc::Up, pc::End, 'B', altD},
         "AB",
         0},
        {"Left and Right on a button change the item",
         65,
         "A",
         {pc::Tab, pc::Right, pc::Left, pc::Enter},
         "A",
         0},
        {"Alt-F comes back to the field from a button",
         65,
         "A",
         {pc::Tab, pc::alt('F'), pc::End, 'C', altD},
         "AC",
         0},
        {"lower-case letters are typed, not taken as keys", 65, "", keys({pc::text("ati"), {altD}}),
         "ati", 0},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDialogHost host(c.keys);
        Dialogs dialogs(host);
        std::string buffer = c.buffer;
        EXPECT_EQ(dialogs.inputBox(c.n, buffer, " T "), c.rc);
        EXPECT_EQ(buffer, c.expect);
        EXPECT_EQ(host.keysLeft(), 0u);
        EXPECT_EQ(host.modalDepth(), 0);
    }
}

TEST(InputBox, DrawnCentredAndGoneAfterwards) {
    MemoryDialogHost host({pc::Esc});
    const std::string before = host.screenText();
    Dialogs dialogs(host);
    std::string buffer = "AT|";
    const std::string title = " Введите строку для передачи в модем "_cp;
    dialogs.inputBox(65, buffer, title);
    ASSERT_EQ(host.shots().size(), 1u);
    // 40 x 7 on 80 x 25: outer corner at column 21, row 10.
    const auto row = [&](int r) {
        std::string s = host.shots()[0];
        std::size_t at = 0;
        for (int i = 1; i < r; ++i)
            at = s.find('\n', at) + 1;
        return s.substr(at, s.find('\n', at) - at);
    };
    EXPECT_EQ(row(10).substr(20, 40).find(title), 1u);
    EXPECT_EQ(static_cast<unsigned char>(row(10)[20]), 0xDA);
    EXPECT_EQ(row(12).substr(22, 6), "-> AT|");
    EXPECT_NE(row(14).find(" Выполнить "_cp), std::string::npos);
    EXPECT_NE(row(14).find(" Отмена "_cp), std::string::npos);
    EXPECT_EQ(host.screenText(), before);
}

TEST(InputBox, LongTextScrollsInTheVisiblePart) {
    std::vector<int> k = {pc::End};
    for (int i = 0; i < 40; ++i)
        k.push_back('a' + i % 26);
    k.push_back(pc::Esc);
    MemoryDialogHost host(k);
    Dialogs dialogs(host);
    std::string buffer;
    dialogs.inputBox(65, buffer, " T ");
    EXPECT_EQ(buffer.size(), 40u);
    // Before Esc the field shows the last 32 characters typed and the cursor column after them.
    const std::string& shot = host.shots().back();
    EXPECT_NE(shot.find("-> " + buffer.substr(8) + " "), std::string::npos);
}

TEST(MessageBox, ButtonsAndKeys) {
    struct Case {
        const char* name;
        const char* second;
        std::vector<int> keys;
        int rc;
    } const cases[] = {
        {"Enter on the single button", nullptr, {pc::Enter}, 1},
        {"Space on the single button", nullptr, {pc::Space}, 1},
        {"Esc without a second button does nothing", nullptr, {pc::Esc, 'x', pc::Enter}, 1},
        {"Esc on the second button", " Нет ", {pc::Esc}, 0},
        {"Enter ends on the first even from the second", " Нет ", {pc::Tab, pc::Enter}, 1},
        {"Tab and Space on the second", " Нет ", {pc::Tab, pc::Space}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDialogHost host(c.keys);
        Dialogs dialogs(host);
        const std::string second = c.second ? cp866FromUtf8(c.second) : std::string();
        EXPECT_EQ(
            dialogs.messageBox(" Ошибка "_cp, "Hе найден x.txt"_cp, " Пpодолжить "_cp, second),
            c.rc);
        EXPECT_EQ(host.keysLeft(), 0u);
        EXPECT_NE(host.shots()[0].find("Hе найден x.txt"_cp), std::string::npos);
    }
}

TEST(MessageBox, SingleButtonCentredTwoButtonsAtTheEdges) {
    MemoryDialogHost one({pc::Enter});
    Dialogs(one).messageBox(" Ошибка "_cp, "0123456789012345"_cp, " OK "_cp);
    // Width 20 at column 31: the button at inner column 20/2 - 4/2 = 8, outer column 39.
    const std::string shot = one.shots()[0];
    const std::size_t row14 = [&] {
        std::size_t at = 0;
        for (int i = 1; i < 14; ++i)
            at = shot.find('\n', at) + 1;
        return at;
    }();
    EXPECT_EQ(shot.substr(row14 + 38, 4), " OK ");
    // The box is blue with a yellow frame.
    EXPECT_EQ(cellAttr(one.cellsAt(0).at(31, 11)), 0x1E);
    EXPECT_EQ(cellAttr(one.cellsAt(0).at(33, 12)), 0x17); // the text, grey on blue
    EXPECT_EQ(cellAttr(one.cellsAt(0).at(39, 14)), 0x4F); // the current button, white on red
    EXPECT_EQ(cellAttr(one.cellsAt(0).at(51, 11)), 0x08); // the shadow
}

TEST(MessageBox, TooWideTextIsCutToTheScreen) {
    MemoryDialogHost host({pc::Enter}, 40, 12);
    EXPECT_EQ(Dialogs(host).messageBox(" Ошибка "_cp, std::string(60, 'x'), " OK "), 1);
    EXPECT_NE(host.shots()[0].find(std::string(36, 'x')), std::string::npos);
}

// A box with every kind of item: a field, three radio buttons on one variable, a check box and
// two buttons, one of which asks its callback.
struct Form {
    std::string text = "2:5020/1";
    std::int32_t radio = 1, check = 0;
    int asked = 0, allow = 1;
    DialogBox box;
    Form() {
        const Color n(7, 1), b(14, 1);
        box.width = 43;
        box.height = 10;
        box.centre(80, 25);
        box.title = " Form ";
        box.items = {
            inputField("Adr:", dkey::alt('A'), 2, 2, 65, 33, n, text),
            radioButton(" C ", dkey::alt('C'), 24, 4, 0, n, b, radio),
            radioButton(" O ", dkey::alt('O'), 24, 5, 1, n, b, radio),
            radioButton(" N ", dkey::alt('N'), 24, 6, 2, n, b, radio),
            checkBox(" X ", dkey::alt('X'), 24, 7, n, b, check),
            staticText("note", 2, 8, n),
            pushButton(" Go ", dkey::alt('D'), 6, 4, 12, n, b),
            pushButton(" Quit ", 'Q', 6, 6, 12, n, b),
        };
        box.items[6].callback = [this](DialogItem&, int) {
            ++asked;
            return allow;
        };
    }
};

TEST(RunDialog, ItemsKeysAndOrder) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        int allow;
        int ended;
        std::int32_t radio, check;
        std::string text;
        int asked;
    } const cases[] = {
        {"q typed in the field is text; outside it the hot key Q ends",
         {'q', pc::Tab, 'q'},
         1,
         7,
         1,
         0,
         "q2:5020/1",
         0},
        {"Enter in the field moves to the first radio and sets nothing",
         {pc::Enter, pc::alt('D')},
         1,
         6,
         1,
         0,
         "2:5020/1",
         1},
        {"Enter on the radio it moved to sets it",
         {pc::Enter, pc::Enter, pc::alt('D')},
         1,
         6,
         0,
         0,
         "2:5020/1",
         1},
        {"a radio hot key from the field sets that radio",
         {pc::alt('N'), pc::alt('D')},
         1,
         6,
         2,
         0,
         "2:5020/1",
         1},
        {"Down walks the radios, Space sets one",
         {pc::Down, pc::Down, pc::Down, pc::Space, 'Q'},
         1,
         7,
         2,
         0,
         "2:5020/1",
         0},
        {"the check box toggles on Space and its hot key",
         {pc::alt('X'), pc::Space, pc::alt('X'), 'Q'},
         1,
         7,
         1,
         1,
         "2:5020/1",
         0},
        {"Right in the field moves the cursor, not the item",
         {pc::Right, pc::Right, '-', pc::alt('D')},
         1,
         6,
         1,
         0,
         "2:-5020/1",
         1},
        {"Left on a radio goes back to the field",
         {pc::Down, pc::Left, 'z', 'Q', pc::Tab, 'Q'},
         1,
         7,
         1,
         0,
         "zQ2:5020/1",
         0},
        {"static text is passed over both ways",
         {pc::ShiftTab, pc::ShiftTab, pc::ShiftTab, pc::Space, pc::Tab, pc::Enter},
         1,
         6,
         1,
         1,
         "2:5020/1",
         1},
        {"a callback that says no keeps the dialog open",
         {pc::alt('D'), pc::Enter, 'Q'},
         0,
         7,
         1,
         0,
         "2:5020/1",
         2},
        {"lower-case hot key outside the field", {pc::alt('O'), 'q'}, 1, 7, 1, 0, "2:5020/1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form f;
        f.allow = c.allow;
        MemoryDialogHost host(c.keys);
        EXPECT_EQ(Dialogs(host).runDialog(f.box), c.ended);
        EXPECT_EQ(f.radio, c.radio);
        EXPECT_EQ(f.check, c.check);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.asked, c.asked);
        EXPECT_EQ(host.keysLeft(), 0u);
    }
}

TEST(RunDialog, RadioMarksAndOpeningFunction) {
    Form f;
    int opened = 0;
    f.box.onOpen = [&](DialogBox&) { ++opened; };
    MemoryDialogHost host({pc::alt('C'), 'Q'});
    Dialogs(host).runDialog(f.box);
    EXPECT_EQ(opened, 1);
    ASSERT_EQ(host.shots().size(), 2u);
    EXPECT_NE(host.shots()[0].find("(*) O "), std::string::npos);
    EXPECT_NE(host.shots()[0].find("( ) C "), std::string::npos);
    EXPECT_NE(host.shots()[1].find("(*) C "), std::string::npos);
    EXPECT_NE(host.shots()[1].find("( ) O "), std::string::npos);
}

TEST(RunDialog, BoxWithoutSelectableItemsReturnsAtOnce) {
    DialogBox box;
    box.width = 10;
    box.height = 4;
    box.items = {staticText("text", 1, 1, Color())};
    MemoryDialogHost host({});
    EXPECT_EQ(Dialogs(host).runDialog(box), -1);
}

TEST(DialogKey, CodesOfPcKeys) {
    EXPECT_EQ(dialogKey('a'), 'A');
    EXPECT_EQ(dialogKey('1'), '1');
    EXPECT_EQ(dialogKey(27), 27);
    EXPECT_EQ(dialogKey(0x1E00), 0xF1E);
    EXPECT_EQ(dialogKey(0x0F00), dkey::ShiftTab);
    EXPECT_EQ(dialogKey(0x5300), dkey::Delete);
    EXPECT_EQ(dialogKey(0xA0), 0x80); // а -> А
    EXPECT_EQ(dialogKey(0xEF), 0x9F); // я -> Я
    EXPECT_EQ(dkey::alt('a'), 0xF1E);
    EXPECT_EQ(dkey::alt('P'), 0xF19);
    EXPECT_EQ(dkey::alt('1'), 0);
}

} // namespace
} // namespace kolok::ui
