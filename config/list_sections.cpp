// The list-building sections: Translate, XLAT, Process, FREQ, EchoSplit, KEYS, External, Calls.
// All but KEYS and Calls (key names and list switches rather than keywords) are read through
// their keyword tables (config/keyword_tables.cpp).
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
        r_.say(CP_FMT("Hевеpное pегуляpное выpажение `%s' в стpоке %d - %s\n", text.c_str(),
                      r_.line(), error->c_str()));
        return 2;
    }
    return 0;
}

int SectionParser::translate() {
    s_.translate.present = true;
    return readKeywords(globalKeywordTable("Translate"), s_);
}

int SectionParser::xlat() {
    XlatSection& x = s_.xlat;
    const KeywordTable<Settings>& table = globalKeywordTable("XLAT");
    std::uint64_t seen = 0;
    TRY(readKeywords(table, s_, &seen));
    if (seen & std::uint64_t{1} << (table.find("XLATfile") - table.rows.data())) {
        // A file that cannot be read is reported; the reading goes on without its tables.
        const std::optional<std::string>& file = x.XLATfile;
        if (hooks_.watch) hooks_.watch->registerFile(*file);
        std::ifstream in;
        if (!r_.sandbox()) in.open(*file, std::ios::binary);
        if (!in.is_open()) {
            r_.say(CP_FMT("Невозможно открыть XLAT файл `%s' - %s\n", file->c_str(),
                          SYSERR().c_str()));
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
    return readKeywords(globalKeywordTable("Process"), s_);
}

int SectionParser::freq() {
    return readKeywords(globalKeywordTable("FREQ"), s_);
}

int SectionParser::echoSplit() {
    return readKeywords(globalKeywordTable("EchoSplit"), s_);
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
    return readKeywords(globalKeywordTable("External"), s_);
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
