#include "ui/dialog.h"

#include <algorithm>
#include <memory>

#include "platform/cp866.h"

namespace kolok::ui {

namespace dkey {

int alt(char letter) {
    // Scan codes of the letter keys, A to Z.
    static constexpr int kScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                      0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                      0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'Z') return 0;
    return 0xF00 + kScan[letter - 'A'];
}

} // namespace dkey

int dialogKey(int pcKey) {
    if (pcKey >= 0x100) return 0xF00 + ((pcKey >> 8) & 0xFF);
    if (pcKey >= 'a' && pcKey <= 'z') return pcKey - 32;
    if (pcKey >= 0xA0 && pcKey <= 0xAF) return pcKey - 0x20; // а..п
    if (pcKey >= 0xE0 && pcKey <= 0xEF) return pcKey - 0x50; // р..я
    if (pcKey == 0xF1) return 0xF0;                          // ё
    return pcKey;
}

void trimRight(std::string& text) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
}

namespace {

DialogItem item(std::string label, ItemKind kind, unsigned flags, int hotKey, int x, int y,
                Color normal, Color current) {
    DialogItem i;
    i.label = std::move(label);
    i.kind = kind;
    i.flags = flags;
    i.hotKey = hotKey;
    i.x = x;
    i.y = y;
    i.normal = normal;
    i.current = current;
    return i;
}

} // namespace

DialogItem pushButton(std::string label, int hotKey, int x, int y, int width, Color normal,
                      Color current) {
    DialogItem i = item(std::move(label), ItemKind::Button, kItemSelectable | kItemEnds, hotKey, x,
                        y, normal, current);
    i.value = width;
    return i;
}

DialogItem inputField(std::string label, int hotKey, int x, int y, std::size_t maxLength,
                      int visible, Color colour, std::string& text) {
    DialogItem i =
        item(std::move(label), ItemKind::Input, kItemSelectable, hotKey, x, y, colour, colour);
    i.value = static_cast<int>(std::min<std::size_t>(maxLength, 0x7FFFFF) << 8) +
              std::clamp(visible, 1, 255);
    i.text = &text;
    return i;
}

DialogItem radioButton(std::string label, int hotKey, int x, int y, int value, Color normal,
                       Color current, std::int32_t& variable) {
    DialogItem i =
        item(std::move(label), ItemKind::Radio, kItemSelectable, hotKey, x, y, normal, current);
    i.value = value;
    i.variable = &variable;
    return i;
}

DialogItem checkBox(std::string label, int hotKey, int x, int y, Color normal, Color current,
                    std::int32_t& variable) {
    DialogItem i =
        item(std::move(label), ItemKind::Check, kItemSelectable, hotKey, x, y, normal, current);
    i.variable = &variable;
    return i;
}

DialogItem staticText(std::string label, int x, int y, Color colour) {
    return item(std::move(label), ItemKind::Static, 0, 0, x, y, colour, colour);
}

namespace {

bool selectable(const DialogItem& item) {
    return (item.flags & kItemSelectable) != 0;
}

// The next (step +1) or previous (-1) item that can become current, wrapping around.
int step(const std::vector<DialogItem>& items, int from, int direction) {
    const int n = static_cast<int>(items.size());
    for (int i = 1; i <= n; ++i) {
        const int j = ((from + direction * i) % n + n) % n;
        if (selectable(items[static_cast<std::size_t>(j)])) return j;
    }
    return from;
}

// Keeps an input field's cursor inside its text and the text within its maximum length,
// and the shown part around the cursor.
void settleField(DialogItem& item) {
    std::string& text = *item.text;
    if (text.size() > item.maxLength()) text.resize(item.maxLength());
    item.cursor = std::clamp(item.cursor, 0, static_cast<int>(text.size()));
    const int visible = std::max(item.visibleWidth(), 1);
    if (item.cursor < item.offset) item.offset = item.cursor;
    if (item.cursor >= item.offset + visible) item.offset = item.cursor - visible + 1;
    item.offset = std::max(item.offset, 0);
}

void drawItem(Window& w, DialogItem& item, bool current) {
    const Color colour = current ? item.current : item.normal;
    w.setColour(colour);
    w(item.x, item.y);
    switch (item.kind) {
    case ItemKind::Button: {
        std::string text = item.label;
        if (static_cast<int>(text.size()) < item.value)
            text.append(static_cast<std::size_t>(item.value) - text.size(), ' ');
        w << text;
        break;
    }
    case ItemKind::Radio: {
        const bool on = item.variable && *item.variable == item.value;
        w << (on ? "(*)" : "( )") << item.label;
        break;
    }
    case ItemKind::Check: {
        const bool on = item.variable && *item.variable != 0;
        w << (on ? "[X]" : "[ ]") << item.label;
        break;
    }
    case ItemKind::Input: {
        w << item.label;
        if (!item.text) break;
        settleField(item);
        const std::size_t visible = static_cast<std::size_t>(item.visibleWidth());
        std::string shown = item.text->substr(
            std::min(static_cast<std::size_t>(item.offset), item.text->size()), visible);
        shown.append(visible - shown.size(), ' ');
        w << shown;
        break;
    }
    default:
        w << item.label;
        break;
    }
}

// The hardware cursor on the current item: in an input field at its text cursor.
void placeCursor(Window& w, const DialogItem& item) {
    int x = item.x;
    if (item.kind == ItemKind::Input)
        x += static_cast<int>(item.label.size()) + item.cursor - item.offset;
    w(x, item.y);
    w.setPhysicalCursor(true);
}

void editField(DialogItem& item, int code, int raw) {
    std::string& text = *item.text;
    const int length = static_cast<int>(text.size());
    switch (code) {
    case dkey::Backspace:
        if (item.cursor > 0) text.erase(static_cast<std::size_t>(--item.cursor), 1);
        return;
    case dkey::Delete:
        if (item.cursor < length) text.erase(static_cast<std::size_t>(item.cursor), 1);
        return;
    case dkey::Home:
        item.cursor = 0;
        return;
    case dkey::Left:
        if (item.cursor > 0) --item.cursor;
        return;
    case dkey::Right:
        if (item.cursor < length) ++item.cursor;
        return;
    case dkey::End:
        // The end of the text: beyond it a typed character would have nowhere to go.
        item.cursor = std::min(length, static_cast<int>(item.maxLength()));
        return;
    case dkey::Tab:
    case dkey::Enter:
    case dkey::Esc:
        if (item.callback) item.callback(item, code);
        return;
    default:
        break;
    }
    // Printable characters only: a control character in the text would reach the modem or
    // the outbound as it is.
    if (raw < 32 || raw >= 0x100 || raw == 127) return;
    if (item.cursor >= static_cast<int>(item.maxLength())) return;
    text.insert(static_cast<std::size_t>(item.cursor), 1, static_cast<char>(raw));
    if (text.size() > item.maxLength()) text.resize(item.maxLength());
    ++item.cursor;
}

// Lets the current item take the key; true when the dialog ends.
bool handle(DialogItem& item, int code, int raw) {
    const bool press =
        (item.hotKey != 0 && code == item.hotKey) || code == dkey::Enter || code == dkey::Space;
    switch (item.kind) {
    case ItemKind::Button:
        if (!press || !(item.flags & kItemEnds)) return false;
        return !item.callback || item.callback(item, code) != 0;
    case ItemKind::Radio:
        if (press && item.variable) *item.variable = item.value;
        return false;
    case ItemKind::Check:
        if (press && item.variable) *item.variable = *item.variable ? 0 : 1;
        return false;
    case ItemKind::Input:
        if (item.text) editField(item, code, raw);
        return false;
    default:
        return false;
    }
}

} // namespace

DialogScope::DialogScope(DialogHost& host, bool cursor) : host_(host), cursor_(cursor) {
    host_.dialogModal(true);
    if (cursor_) host_.dialogScreen().surface().showCursor(true);
}

DialogScope::~DialogScope() {
    if (cursor_) {
        ScreenSurface& surface = host_.dialogScreen().surface();
        surface.showCursor(false);
        surface.flush();
    }
    host_.dialogModal(false);
}

int Dialogs::runDialog(DialogBox& box) {
    if (box.onOpen) box.onOpen(box);
    std::vector<DialogItem>& items = box.items;
    int current = -1;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (selectable(items[i])) {
            current = static_cast<int>(i);
            break;
        }
    if (current < 0) return -1; // nothing could ever end it

    const DialogScope modal(host_);
    Screen& screen = host_.dialogScreen();
    auto w = std::make_unique<Window>(screen, box.x, box.y, box.width, box.height, box.fill,
                                      std::string_view{}, box.frame, box.shadow, box.shadowColour);
    w->setWrap(false);
    w->setFrameColour(box.frameColour);
    if (!box.title.empty()) w->setTitle(box.title, box.frameColour);
    auto drawAll = [&] {
        for (std::size_t i = 0; i < items.size(); ++i)
            drawItem(*w, items[i], static_cast<int>(i) == current);
        placeCursor(*w, items[static_cast<std::size_t>(current)]);
    };
    drawAll();
    +*w;

    for (;;) {
        const int raw = host_.dialogKeyWait();
        const int code = dialogKey(raw);
        DialogItem& from = items[static_cast<std::size_t>(current)];
        const bool inField = from.kind == ItemKind::Input;
        int next = current;
        bool hot = false;
        if (!inField || code < 32 || code >= 0xF00)
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].hotKey != 0 && items[i].hotKey == code && selectable(items[i])) {
                    next = static_cast<int>(i);
                    hot = true;
                    break;
                }
        if (!hot) {
            const bool list = from.kind == ItemKind::List;
            if (code == dkey::Tab || (code == dkey::Enter && inField) ||
                (code == dkey::Right && !inField) || (code == dkey::Down && !list))
                next = step(items, current, 1);
            else if (code == dkey::ShiftTab || (code == dkey::Left && !inField) ||
                     (code == dkey::Up && !list))
                next = step(items, current, -1);
        }
        bool consumed = false;
        if (next != current) {
            consumed = code == dkey::Enter && inField;
            drawItem(*w, from, false);
            current = next;
            drawItem(*w, items[static_cast<std::size_t>(current)], true);
        }
        const bool ends = !consumed && handle(items[static_cast<std::size_t>(current)], code, raw);
        drawAll();
        if (ends) break;
    }
    return current;
}

DialogBox Dialogs::centredBox(int width, int height, std::string title) const {
    const Screen& screen = host_.dialogScreen();
    DialogBox box;
    box.width = width;
    box.height = height;
    box.centre(screen.columns(), screen.rows());
    box.fill = box.colour = box.frameColour = colours().box;
    box.title = std::move(title);
    return box;
}

int Dialogs::inputBox(std::size_t n, std::string& buffer, std::string_view title) {
    const DialogColours c = colours();
    const DialogScope scope(host_, true);
    std::string work = buffer.substr(0, n);
    DialogBox box = centredBox(40, 7, std::string(title));
    box.items = {
        inputField("-> ", dkey::alt('F'), 2, 2, n, 33, c.item, work),
        pushButton(" Выполнить "_cp, dkey::alt('D'), 6, 4, 12, c.item, c.bold),
        pushButton(" Отмена "_cp, dkey::Esc, 24, 4, 12, c.item, c.bold),
    };
    const int ended = runDialog(box);
    buffer = work.substr(0, n);
    trimRight(buffer);
    return ended == 1 ? 0 : 1;
}

int Dialogs::messageBox(std::string_view title, std::string_view text, std::string_view first,
                        std::string_view second) {
    const DialogScope scope(host_);
    const Screen& screen = host_.dialogScreen();
    // A text wider than the screen is cut to it.
    const std::size_t room = static_cast<std::size_t>(std::max(screen.columns() - 4, 1));
    title = title.substr(0, room);
    text = text.substr(0, room);
    DialogBox box;
    box.width = static_cast<int>(std::max(title.size(), text.size())) + 4;
    box.height = 6;
    box.centre(screen.columns(), screen.rows());
    box.fill = box.colour = Color::ofAttr(0x11);
    box.frameColour = Color(14, 1);
    box.shadowColour = Color::ofAttr(8);
    box.title = std::string(title);
    const Color grey(7, 1), button(7, 4), buttonLit(15, 4);
    const int firstLength = static_cast<int>(first.size());
    box.items.push_back(staticText(std::string(text), 2, 2, grey));
    box.items.push_back(pushButton(std::string(first), dkey::Enter,
                                   second.empty() ? box.width / 2 - firstLength / 2 : 2, 4,
                                   firstLength, button, buttonLit));
    if (!second.empty()) {
        const int length = static_cast<int>(second.size());
        box.items.push_back(pushButton(std::string(second), dkey::Esc, box.width - 2 - length, 4,
                                       length, button, buttonLit));
    }
    return runDialog(box) == 1 ? 1 : 0;
}

} // namespace kolok::ui
