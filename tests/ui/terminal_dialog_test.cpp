#include "ui/terminal_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp866.h"
#include "tests/support/memory_dialog_host.h"
#include "ui/dialog.h"

namespace kolok::ui {
namespace {

using test::keys;
using test::MemoryDialogHost;
namespace pc = test::pc;

struct Case {
    const char* name;
    std::string kept; // the remembered name the dialog opens with
    std::vector<int> keys;
    int result;
    std::string name_;
    std::int32_t variant;
};

TEST(TerminalSendDialog, NameVariantAndEndings) {
    const Case cases[] = {
        {"a name and Alt-D: accepted as Zmodem", "", keys({pc::text("up.bin"), {pc::alt('D')}}), 0,
         "up.bin", 0},
        {"Alt-E chooses ZedZap", "", keys({pc::text("a"), {pc::alt('E'), pc::alt('D')}}), 0, "a",
         1},
        {"DirZap is reached with the arrow keys", "x",
         keys({{pc::Tab, pc::Down, pc::Down, pc::Enter, pc::alt('D')}}), 0, "x", 2},
        {"Esc cancels; the edited name is kept, trailing blanks gone", "",
         keys({pc::text("b.txt  "), {pc::Esc}}), 1, "b.txt", 0},
        {"the remembered name is offered", "old.zip", keys({{pc::alt('D')}}), 0, "old.zip", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDialogHost host(c.keys);
        Dialogs dialogs(host);
        std::string name = c.kept;
        std::int32_t variant = 0;
        EXPECT_EQ(terminalSendDialog(dialogs, name, variant), c.result);
        EXPECT_EQ(name, c.name_);
        EXPECT_EQ(variant, c.variant);
        EXPECT_EQ(host.keysLeft(), 0u);
        EXPECT_EQ(host.modalDepth(), 0);
        ASSERT_FALSE(host.shots().empty());
        EXPECT_NE(host.shots().front().find(" Введите имя передаваемого файла "_cp),
                  std::string::npos);
    }
}

} // namespace
} // namespace kolok::ui
