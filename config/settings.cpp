#include "config/settings.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "config/keywords.h"
#include "core/helpers.h"

namespace kolok {

namespace {

std::shared_ptr<const Settings> gSettings;
std::atomic<bool> gPublished{false};

} // namespace

void TimeOut::printOn(std::ostream& out) const {
    out << "{{Speed:" << speed << "}{Value:" << value << "}}\n";
}

bool EnableItem::isEqual(const EnableItem& o) const {
    return text.size() == o.text.size() && BEGIN(text, o.text);
}

void EnableItem::printOn(std::ostream& out) const {
    static const char* const kNames[] = {"Unknown", "Address", "Flag"};
    out << "{{Type: " << (type >= 0 && type <= 2 ? kNames[type] : "*Who Unknown?*")
        << "}{Str:" << text << "}}\n";
}

void Alias::printOn(std::ostream& out) const {
    if (name)
        out << "{Alias `" << *name << "' as `" << path << "'}\n";
    else
        out << "{" << (tree ? "Tree" : "Path") << " `" << path << "'}\n";
}

void ProcessItem::printOn(std::ostream& out) const {
    static const char* const kKinds[] = {"?", "File", "Mask", "NetMail", "ArcMail", "Files"};
    static const char* const kActions[] = {"?", "Exec", "Create", "Run"};
    out << "{{Kind:" << (kind >= 1 && kind <= 5 ? kKinds[kind] : "?") << "}{Pattern:";
    STRITEM(out, pattern ? pattern->c_str() : nullptr);
    out << "}{Action:" << (action >= 1 && action <= 3 ? kActions[action] : "?") << "}{Text:";
    STRITEM(out, text);
    out << "}}\n";
}

void SystemSection::printOn(std::ostream& out) const {
    out << "{{Address:" << address.text() << "}";
    forEachSetting(*this, [&](const char* section, const char* keyword, const std::string& v) {
        out << "{" << (section == systemKeywordTable().section ? "" : "Hidden ") << keyword << ":"
            << v << "}";
    });
    out << "}\n";
}

std::string ModemSection::devicePath() const {
    if (Device) return *Device;
    return "/dev/ttyS" + std::to_string(Port.value_or(1) ? Port.value_or(1) - 1 : 0);
}

std::uint32_t ModemSection::baudRate() const {
    static constexpr std::uint32_t kSpeeds[] = {300,   600,   1200,  2400,   4800,   9600,  19200,
                                                38400, 57600, 76800, 115200, 230400, 345600};
    return Baud >= 1 && Baud <= 13 ? kSpeeds[Baud - 1] : 9600;
}

const SystemSection* Settings::system(const FIDOAddress& a) const {
    for (auto it = systems.rbegin(); it != systems.rend(); ++it)
        if (it->address == a) return &*it;
    return nullptr;
}

Settings::Settings() {
    applyKeywordDefaults(*this);
}

void Settings::printOn(std::ostream& out) const {
    const char* last = nullptr;
    forEachSetting(*this, [&](const char* section, const char* keyword, const std::string& v) {
        if (section != last) out << (last ? "\n*** " : "*** ") << section << "\n";
        last = section;
        out << "  " << keyword << ": " << v << "\n";
    });
    out << "\n*** DefAddress: " << (defaultAddress() ? defaultAddress()->text() : "<NULL>")
        << "\n*** Baud: " << lastSpeed << "\n";
    auto enables = [&](const std::vector<EnableItem>& l, const char* none, const char* some) {
        out << "\n" << (l.empty() ? none : some) << "\n";
        for (const auto& e : l)
            e.printOn(out);
    };
    enables(calls.Allowed, "*** No enabled calls specified!", "*** enabled calls:");
    enables(calls.Exept, "*** No disabled calls specified!", "*** disabled calls:");
    out << "*** System list:\n";
    for (const auto& s : systems)
        s.printOn(out);
    out << "\n*** Keys list: " << keys.size() << " keys:\n";
    for (const auto& k : keys) {
        k.printOn(out);
        out << "\n";
    }
}

const Settings& settings() {
    const Settings* s = gSettings.get();
    if (!s) throw std::logic_error("settings read before they were published");
    return *s;
}

bool settingsPublished() {
    return gPublished.load();
}

void publishSettings(std::shared_ptr<const Settings> s) {
    // Set once, before the threads that read it start.
    gSettings = std::move(s);
    gPublished = gSettings != nullptr;
}

} // namespace kolok
