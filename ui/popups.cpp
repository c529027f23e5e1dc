#include "ui/popups.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/cp866.h"

namespace kolok::ui {

namespace {

constexpr int kCtrlA = 1, kEsc = 27, kAltS = 0x1F00;
constexpr unsigned char kBoldOn = 1, kBoldOff = 2;
constexpr std::uint64_t kAbortMs = 10000, kHelpMs = 60000;

// Seconds left of a deadline, counted up (10 at the start of a 10-second wait).
int secondsLeft(std::uint64_t until, std::uint64_t now) {
    return now >= until ? 0 : static_cast<int>((until - now + 999) / 1000);
}

struct HelpLine {
    const char *key, *text, *rightKey, *rightText;
};

// Rows of a help table: the key in bold, padding after it, its text (padded to textWidth when
// a right-hand key follows), the right-hand key in bold, a blank and its text. A row of nulls
// is an empty line.
std::string helpTable(const std::vector<HelpLine>& rows, int keyPad, int textWidth) {
    std::string out;
    for (const HelpLine& r : rows) {
        if (!out.empty()) out += '\n';
        if (!r.key) continue;
        out += static_cast<char>(kBoldOn);
        out += r.key;
        out += static_cast<char>(kBoldOff);
        out.append(static_cast<std::size_t>(keyPad), ' ');
        std::string text = r.text;
        if (r.rightKey) {
            if (text.size() < static_cast<std::size_t>(textWidth))
                text.append(static_cast<std::size_t>(textWidth) - text.size(), ' ');
            text += static_cast<char>(kBoldOn);
            text += r.rightKey;
            text += static_cast<char>(kBoldOff);
            text += ' ';
            text += r.rightText;
        }
        out += text;
    }
    return out;
}

} // namespace

Popups::Popups(Screen& screen, KeySource& keys, const Clock& clock, PopupColours colours,
               PopupHooks hooks)
    : screen_(screen), keys_(keys), clock_(clock), colours_(colours), hooks_(std::move(hooks)) {}

void Popups::yield() {
    if (hooks_.yield)
        hooks_.yield();
    else
        clock_.sleep(20);
}

int Popups::checkAbortKey(int mode) {
    if (!keys_.keyWaiting()) return kNoKey;
    const int k = keys_.keyRead();
    if (k == kCtrlA) return kAbort;
    if (k == kEsc) {
        auto w = std::make_unique<Window>(screen_, (screen_.columns() - 33) / 2 + 1,
                                          (screen_.rows() - 5) / 2 + 1, 33, 5, colours_.abort,
                                          " Нажат Esc "_cp, Window::Single, 1, Color(7, 0));
        w->centre(1, "Действительно прервать? (Y/N)"_cp);
        +*w;
        const std::uint64_t until = clock_.ms() + kAbortMs;
        int shown = -1, answer = 0;
        while (answer == 0 && clock_.ms() < until) {
            if (const int left = secondsLeft(until, clock_.ms()); left != shown) {
                shown = left;
                (*w)(1, 3);
                w->clearLine();
                char text[64];
                std::snprintf(text, sizeof text, CP_FMT("Осталось %d сек.", left));
                w->centre(3, text);
            }
            const int c = keys_.keyRead();
            if (c == 'y' || c == 'Y') answer = 'Y';
            if (c == 'n' || c == 'N') answer = 'N';
            if (answer == 0) yield();
        }
        w.reset();
        return answer == 'Y' ? kAbort : kNoKey;
    }
    if (k == ' ' && mode == 1) return kSpace;
    if (k == kAltS && mode == 2) return kSkip;
    if (hooks_.sound && hooks_.beep) hooks_.beep();
    return kNoKey;
}

HelpSize helpSize(std::string_view text) {
    int lines = 0, longest = 0, length = 0;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == kBoldOn || c == kBoldOff) continue;
        if (c == '\n') {
            ++lines;
            longest = std::max(longest, length);
            length = 0;
        } else {
            ++length;
        }
    }
    if (length > 0) {
        ++lines;
        longest = std::max(longest, length);
    }
    HelpSize s;
    s.width = std::min(std::max(longest, 31) + 4, 76);
    s.height = std::max(std::min(lines + 5, 22), 8);
    return s;
}

void Popups::help(std::string_view text, bool closeOnLineInput) {
    keys_.keyDrop();
    const HelpSize size = helpSize(text);
    Window w(screen_, (screen_.columns() - size.width) / 2 + 1,
             (screen_.rows() - size.height) / 2 + 1, size.width, size.height, colours_.help,
             " Подсказка "_cp, Window::Double, 1, Color(7, 0));
    w.setWrap(false);
    w(2, 2);
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == kBoldOn) {
            w.setColour(colours_.helpBold);
        } else if (c == kBoldOff) {
            w.setColour(colours_.help);
        } else if (c == '\n') {
            w << "\r\n ";
        } else {
            w.putChar(c);
        }
    }
    w.setColour(colours_.help);
    const auto [fill, hits] = hooks_.cache ? hooks_.cache() : std::pair<int, int>(0, 0);
    char line[80];
    std::snprintf(line, sizeof line, CP_FMT("Кэш %d%%, попадание %d%%", fill, hits));
    w.centre(size.height - 2, line);
    +w;
    const std::uint64_t until = clock_.ms() + kHelpMs;
    int shown = -1;
    while (!keys_.keyWaiting() && clock_.ms() < until) {
        if (const int left = secondsLeft(until, clock_.ms()); left != shown) {
            shown = left;
            char clock[16];
            std::snprintf(clock, sizeof clock, " %02d:%02d ", left / 60 % 100, left % 60);
            // In the bottom frame line, ending two columns before the right edge.
            const int start = size.width - 3 - static_cast<int>(std::string_view(clock).size()) + 1;
            for (int i = 0; clock[i]; ++i)
                w.putOuter(start + i, size.height - 1, static_cast<unsigned char>(clock[i]),
                           colours_.help);
        }
        if (closeOnLineInput && hooks_.lineByte && hooks_.lineByte()) break;
        yield();
    }
    if (keys_.keyWaiting()) static_cast<void>(keys_.keyRead());
}

namespace {

std::string buildMainLoopHelp() {
    const std::string up = "Ctrl-\x18", down = "Ctrl-\x19";
    const std::vector<HelpLine> rows = {
        {"<пробел>"_cp, "Вызов следующего"_cp, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
        {"Alt-A", "Ответ на звонок"_cp, up.c_str(), "пpедыдущий"_cp},
        {"Alt-I", "Инициализация модема"_cp, down.c_str(), "следующий"_cp},
        {"Alt-M", "Передача строки в модем"_cp, nullptr, nullptr},
        {"Alt-Q", "Пересканировать очередь"_cp, "Ctrl-Q", "быстpый набоp"_cp},
        {"Alt-T", "Терминал"_cp, nullptr, nullptr},
        {"Alt-V", "Просмотр очереди"_cp, "Alt-G", "запpос файла"_cp},
        {"Alt-P", "Звонок"_cp, "Alt-S", "пеpедача файла"_cp},
        {nullptr, nullptr, nullptr, nullptr},
        {"Alt-X", "Выход"_cp, nullptr, nullptr},
    };
    return helpTable(rows, 4, 25);
}

std::string buildTerminalHelp() {
    const std::vector<HelpLine> rows = {
        {"Alt-C", "Стереть экран"_cp, nullptr, nullptr},
        {"Alt-D", "Набор номера"_cp, "PgDn", "Пpием файлов"_cp},
        {"Alt-E", "Локальное эхо"_cp, "PgUp", "Передача файлов"_cp},
        {"Alt-H", "Положить трубку"_cp, "Alt-O", "ОС Шелл"_cp},
        {"Alt-I", "Инициализация модема"_cp, nullptr, nullptr},
        {"Alt-L", "Файл сохранения"_cp, nullptr, nullptr},
        {"Alt-T", "Трансляция"_cp, "Alt-X", "Выход"_cp},
    };
    return helpTable(rows, 1, 25);
}

} // namespace

const std::string& mainLoopHelpText() {
    static const std::string text = buildMainLoopHelp();
    return text;
}

const std::string& terminalHelpText() {
    static const std::string text = buildTerminalHelp();
    return text;
}

} // namespace kolok::ui
