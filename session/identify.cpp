#include "session/identify.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "core/helpers.h"
#include "core/log.h"
#include "platform/cp866.h"
#include "session/emsi_item.h"
#include "session/emsi_packet.h"
#include "ui/session_view.h"

namespace kolok {

namespace {

std::uint32_t hexNumber(std::string_view text) {
    std::uint32_t v = 0;
    for (char ch : text) {
        int d = emsiHexDigit(static_cast<std::uint8_t>(ch));
        if (d < 0) break;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::string cut76(std::string s) {
    if (s.size() > 76) s.resize(76);
    return s;
}

} // namespace

bool addressListHas(const AddressList& list, const FIDOAddress& a) {
    for (const QueueEntry& e : list)
        if (e.isEqual(a)) return true;
    return false;
}

IdentOutcome identOutcome(const std::optional<AddressList>& accepted,
                          const std::optional<AddressList>& violations, bool passwordAbort) {
    if (violations && !violations->empty() && !passwordAbort) return IdentOutcome::TellViolator;
    if (!accepted || accepted->empty()) return IdentOutcome::NoAddresses;
    return IdentOutcome::Transfers;
}

namespace {
std::uint32_t clamp32(std::int64_t v) {
    return v <= 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
} // namespace

std::uint32_t entryMailTotal(const QueueEntry& e) {
    return clamp32(e.mailTotal());
}

std::uint32_t entryFilesTotal(const QueueEntry& e) {
    return clamp32(e.holdXMail + e.crashXMail + e.normalXMail + e.holdFiles + e.crashFiles +
                   e.normalFiles);
}

EmsiIdent::EmsiIdent(Log& log, SessionView& view, IdentSystems& systems, IdentOptions options)
    : log_(log), view_(view), systems_(systems), options_(std::move(options)) {}

void EmsiIdent::debug(const char* format, ...) {
    if (!options_.EMSIDebug) return;
    std::va_list args;
    va_start(args, format);
    logMessageV(log_, format, args);
    va_end(args);
}

void EmsiIdent::dropList(std::optional<AddressList>& list) {
    if (!list) return;
    for (QueueEntry& e : *list)
        if (e.busyHeld) systems_.releaseBusy(e);
    list.reset();
}

void EmsiIdent::reset() {
    dropList(violations_);
    remote_ = RemoteIdent{};
    passwordSession_ = listed_ = false;
}

void EmsiIdent::rejected(const char* message, std::string_view text,
                         std::optional<AddressList>& list) {
    if (message) logMessage(log_, "%s", message);
    std::string shown = emsiHidePassword(text);
    logMessage(log_, CP_FMT("`%s' мало похоже на EMSI_DAT ;-(", shown.c_str()));
    dropList(list);
}

void EmsiIdent::parseDat(std::optional<std::string>& password, const QueueEntry* called,
                         bool answering, std::optional<AddressList>& list,
                         std::uint32_t& remoteFlags, std::string_view packet) {
    dropList(list);
    list.emplace();
    remoteFlags = 0;
    remote_ = RemoteIdent{};

    std::string text(packet);
    for (char& c : text) {
        c = static_cast<char>(c & 0x7F);
        if (c == 0) c = '?';
    }
    std::string_view body = text.size() > 12 ? std::string_view(text).substr(12) : "";
    if (body.size() < 7 || strncasecmp(body.data(), "{EMSI}{", 7) != 0) {
        rejected(nullptr, text, list);
        return;
    }
    Log* dbg = options_.EMSIDebug ? &log_ : nullptr;
    std::size_t pos = 6;
    std::string item;
    auto next = [&](bool secret = false) {
        return emsiGetItem(body, pos, '{', '}', item, dbg, secret) == ItemRead;
    };

    if (!next()) return rejected("Ожидались AKA"_cp, text, list);
    checkAddresses(called, answering, *list, item);
    if (!next(true)) return rejected("Ожидался пароль"_cp, text, list);
    if (!item.empty()) remote_.password = item;
    if (!next()) return rejected("Ожидались параметры сессии"_cp, text, list);
    EmsiWords link = emsiLinkWords(item);
    remoteFlags |= link.flags;
    for (const std::string& w : link.unknown)
        logMessage(log_, CP_FMT("Незнакомый флаг `%s' игнорируется", w.c_str()));
    if (!next()) return rejected("Ожидались протоколы"_cp, text, list);
    EmsiWords prot = emsiProtocolWords(item);
    remoteFlags |= prot.flags;
    if (prot.bbs) logMessage(log_, "%s", "В данное время разрешен доступ к BBS"_cp);
    for (const std::string& w : prot.unknown)
        logMessage(log_, CP_FMT("Незнакомый протокол `%s' игнорируется", w.c_str()));
    if (!next()) return rejected("Ожидался FTSC код продукта"_cp, text, list);
    remote_.productCode = item;
    if (!next()) return rejected("Ожидалось наименование мейлера"_cp, text, list);
    remote_.name = item;
    if (!next()) return rejected("Ожидалась версия мейлера"_cp, text, list);
    remote_.version = item;
    if (!next()) return rejected("Ожидался серийный номер мейлера"_cp, text, list);
    remote_.serial = item;

    // Extra fields: a name item and its value item each.
    std::string name, value;
    while (emsiGetItem(body, pos, '{', '}', name, dbg) == ItemRead) {
        auto repeated = [&](const char* canonical) {
            logMessage(log_, CP_FMT("Повторный {%s} игнорируется", canonical));
            emsiGetItem(body, pos, '{', '}', value, dbg);
        };
        if (strcasecmp(name.c_str(), "IDENT") == 0) {
            if (remote_.system) {
                repeated("IDENT");
                continue;
            }
            // The sub-items are decoded once, after they are split.
            if (emsiGetItem(body, pos, '{', '}', value, dbg, false, false) != ItemRead) continue;
            std::optional<std::string>* subs[] = {&remote_.system, &remote_.city,  &remote_.sysop,
                                                  &remote_.phone,  &remote_.speed, &remote_.flags};
            std::size_t sp = 0;
            std::string sub;
            for (auto* s : subs) {
                if (emsiGetItem(value, sp, '[', ']', sub, dbg) != ItemRead) break;
                *s = sub;
            }
        } else if (strcasecmp(name.c_str(), "TRX#") == 0) {
            if (remote_.timeSeen) {
                repeated("TRX#");
                continue;
            }
            if (emsiGetItem(body, pos, '{', '}', value, dbg) != ItemRead) continue;
            remote_.timeSeen = true;
            remote_.time = value.empty() ? 0 : hexNumber(std::string_view(value).substr(1));
        } else if (strcasecmp(name.c_str(), "TRAF") == 0) {
            if (remote_.trafSeen) {
                repeated("TRAF");
                continue;
            }
            if (emsiGetItem(body, pos, '{', '}', value, dbg) != ItemRead) continue;
            remote_.trafSeen = true;
            std::string_view v = value;
            remote_.waitingMail = hexNumber(v);
            std::size_t i = 0;
            while (i < v.size() && std::isxdigit(static_cast<unsigned char>(v[i])))
                ++i;
            remote_.waitingFiles = i + 1 < v.size() ? hexNumber(v.substr(i + 1)) : 0;
        } else if (strcasecmp(name.c_str(), "MOH#") == 0) {
            if (remote_.totalSeen) {
                repeated("MOH#");
                continue;
            }
            if (emsiGetItem(body, pos, '{', '}', value, dbg) != ItemRead) continue;
            remote_.totalSeen = true;
            remote_.waitingTotal = value.empty() ? 0 : hexNumber(std::string_view(value).substr(1));
        } else {
            std::string shown = "{" + name + "}";
            if (emsiGetItem(body, pos, '{', '}', value, dbg) == ItemRead)
                shown += "{" + value + "}";
            logMessage(log_, CP_FMT("Неизвестный `%s' игнорируется", shown.c_str()));
        }
    }

    if (list->empty()) return;
    identificationLines(*list);
    if (remote_.waitingTotal && !remote_.waitingMail && !remote_.waitingFiles)
        remote_.waitingFiles = remote_.waitingTotal;
    checkPasswords(password, answering, remote_.password, *list);
    if (passwordSession_) {
        logMessage(log_, "%s", "Парольная сессия"_cp);
        view_.identLine(5, "Парольная сессия"_cp);
    } else {
        view_.identLine(5, "Hет паpоля на сессию"_cp);
    }
}

void EmsiIdent::identificationLines(const AddressList& list) {
    std::string aka;
    for (std::size_t i = 1; i < list.size(); ++i)
        aka += (i > 1 ? ", " : "") + list[i].text();
    std::string first = list.front().text();
    logMessage(log_,
               CP_FMT("Сессия с %s%s%s", first.c_str(), aka.empty() ? "" : ", AKA ", aka.c_str()));
    if (!aka.empty()) view_.identLine(6, cut76("AKA " + aka));

    const RemoteIdent& r = remote_;
    const char* vsep = r.version.empty() ? "" : " ";
    const char* ssep = r.serial.empty() ? "" : "/";
    view_.identLine(3,
                    cut76(first + " использует "_cp + r.name + vsep + r.version + ssep + r.serial));
    logMessage(log_, CP_FMT("    Мейлер: %s (%s)%s%s%s%s", r.name.c_str(), r.productCode.c_str(),
                            vsep, r.version.c_str(), ssep, r.serial.c_str()));
    const std::pair<const std::optional<std::string>*, const char*> subs[] = {
        {&r.system, "   Система: %s"_cp}, {&r.city, "Дислокация: %s"_cp},
        {&r.sysop, "  Оператор: %s"_cp},  {&r.phone, "   Телефон: %s"_cp},
        {&r.speed, "  Скорость: %s"_cp},  {&r.flags, "     Флаги: %s"_cp}};
    std::string line4;
    for (auto& [value, format] : subs) {
        if (!*value) continue;
        logMessage(log_, format, (*value)->c_str());
        line4 += (line4.empty() ? "" : ", ") + **value;
    }
    view_.identLine(4, cut76(line4.empty() ? "Hет инфоpмации о коppеспонденте"_cp : line4));
    if (r.time) {
        std::time_t t = static_cast<std::time_t>(r.time);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char when[64];
        std::strftime(when, sizeof when, "%a %d %b %H:%M:%S", &tm);
        logMessage(log_, CP_FMT("     Вpемя: %s", when));
    }
    if (r.waitingTotal)
        logMessage(log_, CP_FMT("Траффик к нам %lu", static_cast<unsigned long>(r.waitingTotal)));
    if (r.waitingMail || r.waitingFiles)
        logMessage(log_, CP_FMT("Для нас %lu почты и %lu файлов",
                                static_cast<unsigned long>(r.waitingMail),
                                static_cast<unsigned long>(r.waitingFiles)));
}

void EmsiIdent::checkAddresses(const QueueEntry* called, bool answering, AddressList& list,
                               std::string_view item) {
    auto key = [](const FIDOAddress& a) {
        return std::uint64_t{a.zone} << 48 | std::uint64_t{a.net} << 32 |
               std::uint64_t{a.node} << 16 | a.point;
    };
    std::unordered_set<std::uint64_t> seen;
    std::size_t taken = 0, ignored = 0;
    busyRefused_ = 0;
    std::size_t start = 0;
    while (start < item.size()) {
        std::size_t blank = item.find(' ', start);
        if (blank == std::string_view::npos) blank = item.size();
        std::string_view view = item.substr(start, blank - start);
        start = blank + 1;
        if (view.empty()) continue;
        if (taken == kEmsiAddressLimit) {
            ++ignored; // counted, not parsed: a flood of addresses costs no more than its bytes
            continue;
        }
        std::string word(view);
        FIDOAddress a(word, &options_.mainAddress);
        if (!a.valid) {
            logMessage(log_, CP_FMT("!Недопустимый адрес `%s' игнорируется", word.c_str()));
            continue;
        }
        if (!seen.insert(key(a)).second) continue; // named twice: its flag is ours already
        ++taken;
        bool own = false;
        for (const FIDOAddress& o : options_.ownAddresses)
            own = own || o.isEqual(a);
        if (own) {
            logMessage(log_, CP_FMT("Адpес %s - наш собственный. Игноpиpую.", a.text().c_str()));
            continue;
        }
        QueueEntry e = systems_.makeEntry(a);
        e.busyHeld = false;
        bool claim = answering || !called || !a.isEqual(*called);
        if (claim && systems_.claimBusy(e) == BusyClaim::HeldElsewhere) {
            logMessage(log_, CP_FMT("Адpес %s на дpугой линии. Игноpиpую.", a.text().c_str()));
            ++busyRefused_;
            continue;
        }
        list.push_back(std::move(e));
    }
    if (ignored)
        logMessage(log_, CP_FMT("Адресов больше %u: остальные %lu игнорируются",
                                static_cast<unsigned>(kEmsiAddressLimit),
                                static_cast<unsigned long>(ignored)));
}

void EmsiIdent::checkPasswords(std::optional<std::string>& password, bool answering,
                               const std::optional<std::string>& received, AddressList& list) {
    checkPasswords(password, answering, list, [&](const std::string& own) {
        return received && sameIgnoringCase(*received, own);
    });
}

void EmsiIdent::checkPasswords(std::optional<std::string>& password, bool answering,
                               AddressList& list,
                               const std::function<bool(const std::string& own)>& matches) {
    Timer heartbeatTimer(*options_.clock);
    heartbeatTimer.startTimer(options_.heartbeatMs);
    passwordSession_ = listed_ = false;
    std::size_t i = 0;
    while (i < list.size()) {
        QueueEntry& e = list[i];
        const std::optional<std::string>* own = e.password ? &e.password : nullptr;
        if (!password && own) password = **own;
        bool known = e.listed && e.listed->line; // a negative cache item is not listed
        if (!known) logMessage(log_, CP_FMT("!Неизвестный адрес %s", e.text().c_str()));
        if (answering && own) {
            if (matches(**own)) {
                passwordSession_ = true;
            } else {
                logMessage(log_, CP_FMT("Пароль для AKA %s не верен", e.text().c_str()));
                if (e.busyHeld) systems_.releaseBusy(e);
                if (!violations_) violations_.emplace();
                violations_->push_back(std::move(e));
                // The entries before it are checked already: the walk goes on from here.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
        }
        if (known) listed_ = true; // an accepted address is in the nodelist
        if (!answering && password) passwordSession_ = true;
        systems_.scanEntry(e);
        if (answering && heartbeatTimer.isTimeOut()) {
            if (heartbeat) heartbeat();
            heartbeatTimer.startTimer(options_.heartbeatMs);
        }
        ++i;
    }
}

} // namespace kolok
