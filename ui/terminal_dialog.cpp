#include "ui/terminal_dialog.h"

#include <optional>

#include "platform/cp866.h"
#include "ui/dialog.h"
#include "ui/profile.h"

namespace kolok::ui {

int terminalSendDialog(Dialogs& dialogs, std::string& name, std::int32_t& variant) {
    std::string work = name.substr(0, 65);
    const DialogColours c = dialogs.colours();
    std::optional<DialogScope> scope(std::in_place, dialogs.host(), true);
    DialogBox box = dialogs.centredBox(40, 9, " Введите имя передаваемого файла "_cp);
    box.items = {
        inputField("-> ", dkey::alt('F'), 2, 2, 65, 33, c.item, work),
        radioButton(" Zmodem "_cp, dkey::alt('Z'), 24, 4, 0, c.item, c.bold, variant),
        radioButton(" ZedZap "_cp, dkey::alt('E'), 24, 5, 1, c.item, c.bold, variant),
        radioButton(" DirZap "_cp, 0, 24, 6, 2, c.item, c.bold, variant),
        pushButton(" Выполнить "_cp, dkey::alt('D'), 6, 4, 12, c.item, c.bold),
        pushButton(" Отмена "_cp, dkey::Esc, 6, 6, 12, c.item, c.bold),
    };
    const int ended = dialogs.runDialog(box);
    scope.reset();
    name = work.substr(0, kProfileText);
    trimRight(name);
    return ended == 4 ? 0 : 1;
}

} // namespace kolok::ui
