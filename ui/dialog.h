// Modal dialog boxes: a box with push buttons, static texts, input fields, check boxes and
// radio buttons, run by one dialog runner over whatever the screen shows; the text entry box
// and the notice box built on it. Keys come from a key source, so the dialogs run on the
// terminal as well as on a screen in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window.h"

namespace kolok::ui {

// Dialog key codes: an ordinary key is its character, upper-cased; an extended key (function,
// cursor and Alt keys) is 0xF00 plus its scan code.
namespace dkey {
inline constexpr int Backspace = 8, Tab = 9, Enter = 13, Esc = 27, Space = 32;
inline constexpr int ShiftTab = 0xF0F, Home = 0xF47, Up = 0xF48, Left = 0xF4B, Right = 0xF4D,
                     End = 0xF4F, Down = 0xF50, Delete = 0xF53;
// Alt with a Latin letter (0 for any other character).
int alt(char letter);
} // namespace dkey

// The dialog key code of a PC key code (characters, 1-26 for ctrl letters, the scan code
// x 256 for extended keys).
int dialogKey(int pcKey);

// What a dialog needs of the program: the screen it draws on, the operator's keys (PC key
// codes; waits for the next one) and the pop-up colours. While a dialog runs the host is
// modal: the screen it returns stays the same.
struct DialogColours {
    Color box = Color(15, 3);  // PopUp: the box, its fill and its frame
    Color item = Color(7, 1);  // PopUpItem
    Color bold = Color(14, 1); // PopUpBold: the current button or radio button
};

class DialogHost {
  public:
    virtual ~DialogHost() = default;
    virtual Screen& dialogScreen() = 0;
    virtual int dialogKeyWait() = 0;
    virtual DialogColours dialogColours() const = 0;
    virtual void dialogModal(bool /*on*/) {}
};

// Keeps the host modal while it lives, so that its screen stays the same; with cursor the
// hardware cursor is shown meanwhile and hidden again afterwards.
class DialogScope {
  public:
    explicit DialogScope(DialogHost& host, bool cursor = false);
    ~DialogScope();
    DialogScope(const DialogScope&) = delete;
    DialogScope& operator=(const DialogScope&) = delete;

  private:
    DialogHost& host_;
    bool cursor_;
};

enum class ItemKind { Button = 0, Static = 4, Input = 8, Check = 16, Radio = 32, List = 64 };

// Item flags.
inline constexpr unsigned kItemSelectable = 1; // can become current
inline constexpr unsigned kItemEnds = 16;      // a push button that ends the dialog

struct DialogItem {
    std::string label; // CP866
    ItemKind kind = ItemKind::Static;
    unsigned flags = 0;
    int hotKey = 0;   // a dialog key code, 0 for none
    int x = 1, y = 1; // inside the box, 1-based
    int cursor = 0;   // input fields: the position in the text
    // Input field: maximum length x 256 + visible width; radio button: the value it stands
    // for; push button: its width.
    int value = 0;
    Color normal, current;
    std::string* text = nullptr;      // input field: its text
    std::int32_t* variable = nullptr; // radio button, check box: the shared variable
    // Push button: the dialog ends only when it returns non-zero. Input field: called on
    // Tab, Enter and Esc. The key is the dialog key code.
    std::function<int(DialogItem&, int key)> callback;
    int offset = 0; // input fields: the first text position shown

    std::size_t maxLength() const { return static_cast<std::size_t>(value >> 8); }
    int visibleWidth() const { return value & 0xFF; }
};

// The items the dialogs use, with their usual flags: a button that can become current and
// ends the dialog, a field of at most maxLength characters showing visible of them, a radio
// button standing for value, a check box, a static text.
DialogItem pushButton(std::string label, int hotKey, int x, int y, int width, Color normal,
                      Color current);
DialogItem inputField(std::string label, int hotKey, int x, int y, std::size_t maxLength,
                      int visible, Color colour, std::string& text);
DialogItem radioButton(std::string label, int hotKey, int x, int y, int value, Color normal,
                       Color current, std::int32_t& variable);
DialogItem checkBox(std::string label, int hotKey, int x, int y, Color normal, Color current,
                    std::int32_t& variable);
DialogItem staticText(std::string label, int x, int y, Color colour);

struct DialogBox {
    int x = 1, y = 1; // outer top-left corner, 1-based
    int height = 0, width = 0;
    unsigned flags = 0;
    Color fill;   // the blank of the box
    Color colour; // the box
    int frame = Window::Single;
    Color frameColour; // the frame and the title
    int shadow = 1;    // right and below
    Color shadowColour = Color::ofAttr(8);
    std::string title;
    std::function<void(DialogBox&)> onOpen;
    std::vector<DialogItem> items;

    // Centres the box on a screen of the given size.
    void centre(int columns, int rows) {
        x = (columns - width) / 2 + 1;
        y = (rows - height) / 2 + 1;
    }
};

class Dialogs {
  public:
    explicit Dialogs(DialogHost& host) : host_(host) {}

    // Runs the box until an item ends it; returns the index of the item current then.
    int runDialog(DialogBox& box);
    // A line of text of at most n characters, edited from the buffer's text; the buffer gets
    // the edited text (trailing blanks removed) also when cancelled. 0 accepted, 1 cancelled.
    int inputBox(std::size_t n, std::string& buffer, std::string_view title);
    // A notice with one or two buttons (second empty: none). 1 when it ended on the first.
    int messageBox(std::string_view title, std::string_view text, std::string_view first,
                   std::string_view second = {});

    DialogHost& host() { return host_; }
    DialogColours colours() const { return host_.dialogColours(); }
    // A box of the given size centred on the dialog screen, all in the dialog box colour.
    DialogBox centredBox(int width, int height, std::string title) const;

  private:
    DialogHost& host_;
};

// Removes trailing blanks.
void trimRight(std::string& text);

} // namespace kolok::ui
