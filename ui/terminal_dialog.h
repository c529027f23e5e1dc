// Terminal mode's send dialog: the file name and the variant (Zmodem, ZedZap, DirZap).
#pragma once

#include <cstdint>
#include <string>

namespace kolok::ui {

class Dialogs;

// Edits name (trailing blanks removed, also when cancelled) and sets variant to the chosen
// radio value. 0 when the dialog ended on " Выполнить ", else 1.
int terminalSendDialog(Dialogs& dialogs, std::string& name, std::int32_t& variant);

} // namespace kolok::ui
