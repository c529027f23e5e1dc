// The configuration file: top-level sections, the end checks and the line locks.
#include "config/config_reader.h"

#include <cerrno>

#include "config/change_watch.h"
#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/line_lock.h"

namespace kolok {

namespace {

bool sameWord(const std::string& a, const char* b) {
    return a.size() == std::string_view(b).size() && BEGIN(b, a);
}

// Reads the sections of the current input. 0 complete, 1 error (reported).
int readSections(CfgReader& r, Settings& s, const ConfigHooks& hooks) {
    SectionParser p(r, s, hooks);
    bool complete = false;
    while (!r.end()) {
        if (r.next()) continue; // the end of a file before a section starts
        if (sameWord(r.token(), "Complete.")) {
            complete = true;
            break;
        }
        if (!sameWord(r.token(), "Define")) {
            r.expected("Define/Complete.");
            return 1;
        }
        if (r.next()) {
            r.unexpected(1);
            return 1;
        }
        const std::string name = r.token();
        int rc;
        if (sameWord(name, "EMSI"))
            rc = p.emsi();
        else if (sameWord(name, "Miscellaneous"))
            rc = p.miscellaneous();
        else if (sameWord(name, "Modem"))
            rc = p.modem();
        else if (sameWord(name, "Translate"))
            rc = p.translate();
        else if (sameWord(name, "XLAT"))
            rc = p.xlat();
        else if (sameWord(name, "Process"))
            rc = p.process();
        else if (sameWord(name, "FREQ"))
            rc = p.freq();
        else if (sameWord(name, "EchoSplit"))
            rc = p.echoSplit();
        else if (sameWord(name, "KEYS"))
            rc = p.keys();
        else if (sameWord(name, "Video"))
            rc = p.video();
        else if (sameWord(name, "External"))
            rc = p.external();
        else if (sameWord(name, "Calls"))
            rc = p.calls();
        else if (sameWord(name, "Protocol"))
            rc = p.protocol();
        else {
            FIDOAddress a(name, p.defaultAddress());
            if (!a.valid) {
                r.expected("Section/Address");
                return 1;
            }
            rc = p.system(a);
        }
        if (rc == 1 || rc == 3) r.unexpected(rc);
        if (rc) return 1;
    }
    if (!complete) {
        if (!s.modem.Port) {
            r.sayText("Ошибка: Порт не указан!\n"_cp);
            return 1;
        }
        if (s.emsi.Address.empty()) {
            r.sayText("Ошибка: Адрес не указан!\n"_cp);
            return 1;
        }
    }
    if (hooks.locks) {
        for (const std::string* file : {&s.misc.LogName, &s.misc.Schedule, &s.misc.Compiled}) {
            if (hooks.locks->claim(*file) == ClaimResult::HeldByOther) {
                r.say(CP_FMT("Файл `%s' используется дpугой линией.\n", file->c_str()));
                return 1;
            }
        }
    }
    return 0;
}

} // namespace

int readConfiguration(const std::string& path, Settings& settings, const ConfigHooks& hooks) {
    CfgReader r(hooks.watch, hooks.sink ? hooks.sink : CfgReader::standardOutput());
    r.setSandbox(hooks.sandbox);
    r.say(CP_FMT("Чтение `%s'\n", path.c_str()));
    const bool opened = r.open(path);
    const int e = errno;
    if (hooks.watch) hooks.watch->registerFile(path);
    if (!opened) {
        r.say(CP_FMT("Не могу открыть `%s' - %s\n", path.c_str(), errorText(e).c_str()));
        return 1;
    }
    const int rc = readSections(r, settings, hooks);
    settings.lastSpeed = r.lastSpeed();
    r.close();
    return rc;
}

int readConfigurationText(const std::string& name, const std::string& text, Settings& settings,
                          const ConfigHooks& hooks) {
    CfgReader r(hooks.watch, hooks.sink ? hooks.sink : CfgReader::standardOutput());
    r.setSandbox(hooks.sandbox);
    r.openText(name, text);
    const int rc = readSections(r, settings, hooks);
    settings.lastSpeed = r.lastSpeed();
    r.close();
    return rc;
}

} // namespace kolok
