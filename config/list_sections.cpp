// The list-building sections: Translate, XLAT, Process, FREQ, EchoSplit, KEYS, External, Calls.
#include <algorithm>
#include <cerrno>
#include <fstream>

#include "config/change_watch.h"
#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"
#include "platform/files.h"

namespace kolok {

ActionContext SectionParser::actionContext(const char* section) const {
    ActionContext c;
    c.flagsDir = &s_.misc.Flags;
    c.mainAddress = defaultAddress();
    c.sectionName = section;
    return c;
}

int SectionParser::action(SchedRecord& record, const char* section) {
    return parseAction(record, r_, actionContext(section));
}

int SectionParser::regex(const std::string& text) {
    if (!hooks_.regexError) return 0;
    if (auto error = hooks_.regexError(text)) {
        r_.say(CP_FMT("Hевеpное pегуляpное выpажение `%s' в стpоке %d - %s\n", text.c_str(), r_.line(),
               error->c_str()));
        return 2;
    }
    return 0;
}

int SectionParser::translate() {
    TranslateSection& t = s_.translate;
    t.present = true;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        std::string v;
        if (is("Local")) {
            TRY(r_.readString(v, "Код Вашего города"_cp));
            t.Local = v;
        } else if (is("Country")) {
            TRY(r_.readString(v, "Код Вашей страны"_cp));
            t.Country = v;
        } else if (is("International")) {
            TRY(r_.readString(v, "Код международного вызова"_cp));
            t.International = v;
        } else if (is("Area")) {
            AreaTranslation a;
            TRY(r_.readString(a.area, "Код города"_cp));
            TRY(r_.readString(a.translation, "Трансляция"_cp));
            t.Area.push_back(a);
        } else {
            return 3;
        }
    }
    return 0;
}

int SectionParser::xlat() {
    XlatSection& x = s_.xlat;
    std::optional<std::string> file;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("In") || is("Out")) {
            std::array<std::uint16_t, 256>& table = is("In") ? x.in : x.out;
            std::uint32_t from, to;
            TRY(r_.readNumber(from, "Оригинальный код"_cp));
            TRY(r_.readNumber(to, "Транслированный код"_cp));
            if (from > 255) {
                r_.say(CP_FMT("Оригинальный код `%d' больший 255 в строке %d игнорирую.\n",
                       static_cast<int>(std::min<std::uint32_t>(from, INT32_MAX)), r_.line()));
            } else if (to > 255) {
                r_.say(CP_FMT("Транслированный код `%d' больший 255 в строке %d игнорирую.\n",
                       static_cast<int>(std::min<std::uint32_t>(to, INT32_MAX)), r_.line()));
            } else {
                table[from] = static_cast<std::uint16_t>(to);
            }
        } else if (is("Answer") || is("Display")) {
            WordPair w;
            w.kind = is("Answer") ? 2 : 0;
            TRY(r_.readString(w.from, "Исходное слово"_cp));
            TRY(r_.readString(w.to, "Слово замены"_cp));
            x.words.push_back(w);
        } else if (is("XLATfile")) {
            std::string v;
            TRY(r_.readString(v, "XLATfile"));
            file = v;
        } else {
            return 3;
        }
    }
    if (file) {
        // A file that cannot be read is reported; the reading goes on without its tables.
        x.XLATfile = file;
        if (hooks_.watch) hooks_.watch->registerFile(*file);
        std::ifstream in;
        if (!r_.sandbox()) in.open(*file, std::ios::binary);
        if (!in.is_open()) {
            r_.say(CP_FMT("Невозможно открыть XLAT файл `%s' - %s\n", file->c_str(), SYSERR().c_str()));
            return 0;
        }
        char bytes[512];
        in.read(bytes, sizeof bytes);
        if (in.gcount() < static_cast<std::streamsize>(sizeof bytes)) {
            x.in.fill(0xFFFF);
            x.out.fill(0xFFFF);
            r_.say(CP_FMT("Невозможно прочитать XLAT файл `%s' - %s\n", file->c_str(),
                   errorText(in.bad() ? EIO : ENODATA).c_str()));
            return 0;
        }
        for (int i = 0; i < 256; ++i) {
            x.in[i] = static_cast<unsigned char>(bytes[i]);
            x.out[i] = static_cast<unsigned char>(bytes[256 + i]);
        }
    }
    return 0;
}

int SectionParser::processItem(std::vector<ProcessItem>& list) {
    ProcessItem item;
    if (r_.next()) return 1;
    static constexpr const char* kKinds[] = {"File", "Mask", "NetMail", "ArcMail", "Files"};
    int kind = 0;
    for (int i = 0; i < 5; ++i)
        if (is(kKinds[i])) kind = i + 1;
    if (!kind) {
        r_.say(CP_FMT("Ожидалось File/Mask/NetMail/ArcMail/Files вместо `%s' в стpоке %d\n",
               r_.token().c_str(), r_.line()));
        return 2;
    }
    item.kind = kind;
    if (kind == ProcessItem::File || kind == ProcessItem::Mask) {
        std::string pattern;
        TRY(r_.readString(pattern, "Шаблон"_cp));
        if (kind == ProcessItem::Mask) TRY(regex(pattern));
        item.pattern = pattern;
    }
    if (r_.next()) return 1;
    if (is("Exec"))
        item.action = ProcessItem::Exec;
    else if (is("Create"))
        item.action = ProcessItem::Create;
    else if (is("Run"))
        item.action = ProcessItem::Run;
    else {
        r_.say(CP_FMT("Ожидалось Exec/Run/Create вместо `%s' в стpоке %d\n", r_.token().c_str(),
               r_.line()));
        return 2;
    }
    TRY(r_.readString(item.text, "Шаблон"_cp));
    // A command line is used as written; a flag file follows the rules of flag names.
    if (item.action == ProcessItem::Create)
        TRY(completeFlagName(item.text, r_, actionContext("Process")));
    list.push_back(std::move(item));
    return 0;
}

int SectionParser::process() {
    ProcessSection& p = s_.process;
    bool once = false;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Online")) {
            TRY(processItem(p.Online));
        } else if (is("After")) {
            TRY(processItem(p.After));
        } else if (is("Process")) {
            int i;
            TRY(r_.readWord(i, {"Once", "Multi"}, "Once/Multi", "Process"));
            once = i == 0;
        } else if (is("Flag")) {
            std::string name;
            TRY(r_.readString(name, "Flag"));
            TRY(completeFlagName(name, r_, actionContext("Process")));
            SchedRecord rec;
            rec.Name = name;
            TRY(action(rec, "Process"));
            p.Flag.push_back(std::move(rec));
        } else {
            return 3;
        }
    }
    s_.flags1 = once ? (s_.flags1 | flag1::ProcessOnce) : (s_.flags1 & ~flag1::ProcessOnce);
    return 0;
}

int SectionParser::freq() {
    FreqSection& f = s_.freq;
    std::uint32_t limits[8] = {}; // stored at the end; a limit not given is 0 (no limit)
    static constexpr const char* kLimits[8] = {"SessionTime", "SessionSize", "DayTime",
                                               "DaySize",     "WeekTime",    "WeekSize",
                                               "MonthTime",   "MonthSize"};
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        int limit = -1;
        for (int i = 0; i < 8; ++i)
            if (is(kLimits[i])) limit = i;
        if (limit >= 0) {
            TRY(r_.readNumber(limits[limit], kLimits[limit]));
        } else if (is("FREQ")) {
            int i;
            TRY(r_.readWord(i, {"Yes", "No", "Listed", "Protected"}, "Yes/No/Listed/Protected",
                            "FREQ"));
            static constexpr int kModes[] = {4, 0, 1, 2};
            f.FREQ = kModes[i];
        } else if (is("Time")) {
            TRY(r_.readTime(f.Time, "Time", "`%s' неверное время в строке %d\n"_cp));
        } else if (is("Path") || is("Tree")) {
            Alias a;
            a.tree = is("Tree") ? 1 : 0;
            TRY(r_.readString(a.path, a.tree ? "путь к деpеву"_cp : "путь к файлам"_cp));
            if (a.path.empty() || a.path.back() != '/') a.path.push_back('/');
            f.paths.push_back(std::move(a));
        } else if (is("Alias")) {
            Alias a;
            std::string name;
            TRY(r_.readString(name, "Альяс"_cp));
            TRY(r_.readString(a.path, "Имя файла"_cp));
            a.name = name;
            f.aliases.push_back(std::move(a));
        } else if (is("BaseFile")) {
            TRY(r_.readString(f.BaseFile, "BaseFile"));
        } else if (is("MinBaud")) {
            TRY(r_.readNumber(f.MinBaud, "MinBaud"));
        } else if (is("Policy")) {
            std::string v;
            TRY(r_.readString(v, "Policy"));
            f.Policy = v;
        } else if (is("ASyncProcessor")) {
            bool v;
            TRY(r_.readYesNo(v, "ASyncProcessor"));
            s_.flags1 =
                v ? (s_.flags1 | flag1::ASyncProcessor) : (s_.flags1 & ~flag1::ASyncProcessor);
        } else {
            return 3;
        }
    }
    f.SessionTime = limits[0];
    f.SessionSize = limits[1];
    f.DayTime = limits[2];
    f.DaySize = limits[3];
    f.WeekTime = limits[4];
    f.WeekSize = limits[5];
    f.MonthTime = limits[6];
    f.MonthSize = limits[7];
    return 0;
}

int SectionParser::echoSplit() {
    EchoSplitSection& e = s_.echoSplit;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Size")) {
            TRY(r_.readNumber(e.Size, "Size"));
        } else if (is("Circle")) {
            TRY(r_.readNumber(e.Circle, "Circle"));
        } else if (is("Delete")) {
            bool v;
            TRY(r_.readYesNo(v, "Delete"));
            s_.flags1 = v ? (s_.flags1 | flag1::SplitDelete) : (s_.flags1 & ~flag1::SplitDelete);
        } else {
            return 3;
        }
    }
    return 0;
}

int SectionParser::keys() {
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        const int code = keyCode(r_.token());
        if (code < 0) {
            r_.say(CP_FMT("Вместо `%s' ожидался код клавиши в стpоке %d\n", r_.token().c_str(),
                   r_.line()));
            return 2;
        }
        SchedRecord rec;
        rec.Type = SchedTypeUnknown;
        rec.Code = static_cast<std::int16_t>(code);
        TRY(action(rec, "KEYs"));
        s_.keys.push_back(std::move(rec));
    }
    return 0;
}

int SectionParser::external() {
    ExternalSection& e = s_.external;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("BBS")) {
            bool v;
            TRY(r_.readYesNo(v, "BBS"));
            s_.flags2 = v ? (s_.flags2 | flag2::BBS) : (s_.flags2 & ~flag2::BBS);
        } else if (is("Time")) {
            TRY(r_.readTime(e.Time, "Time", "`%s' неверное время в строке %d\n"_cp));
        } else if (is("MinBaud")) {
            TRY(r_.readNumber(e.MinBaud, "MinBaud"));
        } else if (is("Connect") || is("HandShake")) {
            std::vector<ActionPair>& list = is("Connect") ? e.Connect : e.HandShake;
            ActionPair p;
            TRY(r_.readString(p.text, is("Connect") ? "Connect" : "HandShake"));
            TRY(action(p.action));
            list.push_back(std::move(p));
        } else if (is("RunBBS")) {
            SchedRecord rec;
            TRY(action(rec));
            e.RunBBS = std::move(rec);
        } else {
            return 3;
        }
    }
    return 0;
}

int SectionParser::calls() {
    std::vector<EnableItem>* list = &s_.calls.Allowed;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Allowed")) {
            list = &s_.calls.Allowed;
        } else if (is("Exept")) {
            list = &s_.calls.Exept;
        } else if (is("Address") || is("Flag")) {
            const int type = is("Address") ? EnableItem::AddressType : EnableItem::FlagType;
            std::string text;
            TRY(r_.readString(text, type == EnableItem::AddressType ? "Address" : "Flag"));
            TRY(regex(text));
            list->emplace_back(text, type);
        } else {
            return r_.expected("Address/Flag");
        }
    }
    return 0;
}

} // namespace kolok
