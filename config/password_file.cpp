#include "config/password_file.h"

#include <cerrno>
#include <sys/stat.h>

#include "config/change_watch.h"
#include "core/helpers.h"
#include "platform/cp866.h"
#include "platform/files.h"

namespace kolok {

namespace {
bool sameWord(const std::string& a, const char* b) {
    return a.size() == std::string_view(b).size() && BEGIN(b, a);
}
} // namespace

std::vector<PasswordEntry> readPasswordFile(const std::string& path,
                                            const FIDOAddress* defaultAddress, CfgFileList* watch,
                                            CfgReader::Sink sink) {
    std::vector<PasswordEntry> entries;
    if (watch) watch->registerFile(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return entries;
    CfgReader r(watch, std::move(sink));
    r.say(CP_FMT("Обpаботка %s", path.c_str()));
    if (!r.open(path)) {
        const int e = errno;
        r.say(CP_FMT("Не могу открыть `%s' - %s", path.c_str(), errorText(e).c_str()));
        return entries;
    }
    for (;;) {
        if (r.next()) break;
        if (sameWord(r.token(), "Complete.")) break;
        PasswordEntry entry;
        entry.address = FIDOAddress(r.token(), defaultAddress);
        if (!entry.address.valid) {
            r.say(CP_FMT("Вместо `%s' ожидался адpес системы в стpоке %d", r.token().c_str(),
                         r.line()));
            break;
        }
        if (r.next()) break;
        if (sameWord(r.token(), "Hold"))
            entry.flavour = Hold;
        else if (sameWord(r.token(), "Normal"))
            entry.flavour = Normal;
        else if (sameWord(r.token(), "Crash"))
            entry.flavour = Crash;
        if (entry.flavour && r.next()) break;
        entry.password = r.token();
        entries.push_back(std::move(entry));
    }
    r.close();
    return entries;
}

void applyPasswords(std::vector<SystemSection>& systems,
                    const std::vector<PasswordEntry>& entries) {
    for (const PasswordEntry& e : entries) {
        SystemSection* found = nullptr;
        for (auto it = systems.rbegin(); it != systems.rend(); ++it)
            if (it->address == e.address) {
                found = &*it;
                break;
            }
        if (found) {
            found->Password = e.password;
            continue;
        }
        SystemSection s;
        s.address = e.address;
        s.Password = e.password;
        s.Mode = e.flavour;
        s.fromPasswordFile = true;
        systems.push_back(std::move(s));
    }
}

} // namespace kolok
