// The per-system section: "Define <address>" ... "End", with its Hidden blocks.
#include "config/sections.h"
#include "core/helpers.h"
#include "platform/cp866.h"

namespace kolok {

namespace {
const char* const kBadTime = "Неверное время `%s' в строке %d\n"_cp;
}

int SectionParser::hidden(SystemSection& sys) {
    // Inherits what the system has so far.
    HiddenEntry h;
    h.Dial = sys.Dial;
    h.Carrier = sys.Carrier;
    h.Time = sys.Time;
    bool havePhone = false;
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Phone")) {
            TRY(r_.readString(h.Phone, "Phone"));
            havePhone = true;
        } else if (is("Dial")) {
            std::string v;
            TRY(r_.readString(v, "Dial"));
            h.Dial = v;
        } else if (is("Carrier")) {
            TRY(r_.readNumber(h.Carrier, "Carrier"));
        } else if (is("Time")) {
            TRY(r_.readTime(h.Time, "Time", kBadTime));
        } else {
            return r_.expected("Phone/Carrier/Wait/Time");
        }
    }
    if (!havePhone) {
        r_.say(CP_FMT("Строка %d, не задан номер телефона\n", r_.line()));
        return 2;
    }
    sys.Hidden.push_back(std::move(h));
    return 0;
}

int SectionParser::system(const FIDOAddress& address) {
    if (miscSections != 1 || modemSections != 1) {
        r_.say(CP_FMT("Ошибка: Miscellenous и Modem ожидалось перед строкой %d\n", r_.line()));
        return 2;
    }
    SystemSection sys;
    sys.address = address;
    sys.Carrier = s_.modem.Carrier ? s_.modem.Carrier : 30; // the modem's wait
    for (;;) {
        if (r_.next()) return 1;
        if (is("End")) break;
        if (is("Mode")) {
            TRY(r_.readFlavour(sys.Mode, "Mode"));
        } else if (is("Password") || is("Flags") || is("Phone") || is("Dial")) {
            std::optional<std::string>& field = is("Password") ? sys.Password
                                                : is("Flags")  ? sys.Flags
                                                : is("Phone")  ? sys.Phone
                                                               : sys.Dial;
            const std::string name = r_.token();
            std::string v;
            TRY(r_.readString(v, name.c_str()));
            field = v;
        } else if (is("Carrier")) {
            TRY(r_.readNumber(sys.Carrier, "Carrier"));
        } else if (is("MaxInComing")) {
            TRY(r_.readNumber(sys.MaxInComing, "MaxInComing"));
        } else if (is("MaxOutGoing")) {
            TRY(r_.readNumber(sys.MaxOutGoing, "MaxOutGoing"));
        } else if (is("MaxTry")) {
            TRY(r_.readNumber(sys.MaxTry, "MaxTry"));
        } else if (is("Hold") || is("Crash") || is("Normal")) {
            std::optional<std::string>& box = is("Hold")    ? sys.HoldBox
                                              : is("Crash") ? sys.CrashBox
                                                            : sys.NormalBox;
            const std::string name = r_.token();
            std::string d;
            TRY(r_.readDirectory(d, name.c_str(), false));
            box = d;
        } else if (is("InBound")) {
            std::string d;
            TRY(r_.readDirectory(d, "InBound", true));
            sys.InBound = d;
        } else if (is("Address")) {
            TRY(r_.readAddress(sys.Address, defaultAddress()));
        } else if (is("BeforeCall") || is("AfterCall") || is("Do")) {
            std::optional<SchedRecord>& slot = is("BeforeCall")  ? sys.BeforeCall
                                               : is("AfterCall") ? sys.AfterCall
                                                                 : sys.Do;
            SchedRecord rec;
            TRY(action(rec));
            slot = std::move(rec);
        } else if (is("Time")) {
            TRY(r_.readTime(sys.Time, "Time", kBadTime));
        } else if (is("Hidden")) {
            TRY(hidden(sys));
        } else {
            return 3;
        }
    }
    s_.systems.push_back(std::move(sys));
    return 0;
}

} // namespace kolok
