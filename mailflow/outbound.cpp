#include "mailflow/outbound.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base32.h"
#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/owner_mark.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::optional<std::string> tboxName(const FIDOAddress& a) {
    if (a.zone > 1023 || a.point > 1023 || a.net > 32767 || a.node > 32767) return std::nullopt;
    char t[12];
    to32base(a.zone, 2, t);
    to32base(a.net, 3, t + 2);
    to32base(a.node, 3, t + 5);
    t[8] = '.';
    to32base(a.point, 2, t + 9);
    return std::string(t, 11);
}

bool parseBoxName(std::string_view name, FIDOAddress& a, char& suffix) {
    if (name.size() != 11 && name.size() != 12) return false;
    std::string text(name);
    std::uint16_t z, n, f, p;
    if (!split32base(text.c_str(), z, n, f, p)) return false;
    suffix = name.size() == 12 ? name[11] : 0;
    a = FIDOAddress(z, n, f, p);
    return true;
}

bool parseHexPair(std::string_view name, std::uint16_t& net, std::uint16_t& node) {
    if (name.size() < 8) return false;
    return split16base(std::string(name.substr(0, 8)).c_str(), net, node) == 1;
}

bool parseHex(std::string_view text, std::uint16_t& value) {
    return !text.empty() && val16base(std::string(text).c_str(), value) == 0;
}

ListLine parseListLine(std::string_view raw) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!raw.empty() && blank(raw.back()))
        raw.remove_suffix(1);
    while (!raw.empty() && blank(raw.front()))
        raw.remove_prefix(1);
    ListLine l;
    l.text = raw;
    if (!raw.empty() && (raw[0] == '#' || raw[0] == '^' || raw[0] == '$' || raw[0] == '~')) {
        l.prefix = raw[0];
        raw.remove_prefix(1);
        while (!raw.empty() && blank(raw.front()))
            raw.remove_prefix(1);
    }
    l.name = raw;
    return l;
}

int tboxSuffixFlavour(char suffix) {
    switch (upper(suffix)) {
    case 0:
        return 0;
    case 'D':
    case 'F':
    case 'N':
        return Normal;
    case 'C':
    case 'I':
        return Crash;
    case 'H':
        return Hold;
    default:
        return -1;
    }
}

Outbound::Outbound(OutboundOptions options, Log& log) : options_(std::move(options)), log_(log) {
    auto addSlash = [](std::string& d) {
        if (!d.empty() && d.back() != '/') d += '/';
    };
    addSlash(options_.outBound);
    addSlash(options_.tBoxes);
    if (configured()) {
        std::string root = options_.outBound.substr(0, options_.outBound.size() - 1);
        fixedPrefix_ = directoryOf(root).size();
    }
}

std::string Outbound::zoneDirectory(std::uint16_t zone) const {
    if (zone == options_.defZone) return options_.outBound;
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03x/", zone);
    return options_.outBound.substr(0, options_.outBound.size() - 1) + ext;
}

std::optional<std::string> Outbound::baseName(const FIDOAddress& a) const {
    if (!configured() || a.zone > 0xFFF) return std::nullopt;
    char t[32];
    if (a.point)
        std::snprintf(t, sizeof t, "%04x%04x.pnt/%08x", a.net, a.node, a.point);
    else
        std::snprintf(t, sizeof t, "%04x%04x", a.net, a.node);
    return zoneDirectory(a.zone) + t;
}

std::string Outbound::resolve(const std::string& path) const {
    return resolveNoCase(path, fixedPrefix_);
}

std::optional<std::string> Outbound::filePath(const FIDOAddress& a, std::string_view ext) const {
    auto base = baseName(a);
    if (!base) return std::nullopt;
    return resolve(*base + "." + lowerAscii(ext));
}

std::optional<std::string> Outbound::tboxDirectory(const FIDOAddress& a, char suffix) const {
    if (options_.tBoxes.empty()) return std::nullopt;
    auto name = tboxName(a);
    if (!name) return std::nullopt;
    if (suffix)
        *name += static_cast<char>(suffix >= 'A' && suffix <= 'Z' ? suffix - 'A' + 'a' : suffix);
    return resolveNoCase(options_.tBoxes + *name + "/", options_.tBoxes.size());
}

std::vector<ZoneDirectory> Outbound::zoneDirectories() const {
    std::vector<ZoneDirectory> out;
    if (!configured()) return out;
    const std::string root = options_.outBound.substr(0, options_.outBound.size() - 1);
    const std::string parent = directoryOf(root);
    const std::string rootName = lowerAscii(std::string_view(root).substr(parent.size()));
    for (const auto& z : listDirectory(parent, false)) {
        if (!z.isDir) continue;
        std::uint16_t zone = options_.defZone;
        if (z.lower != rootName) {
            if (z.lower.size() <= rootName.size() + 1 ||
                z.lower.compare(0, rootName.size(), rootName) != 0 ||
                z.lower[rootName.size()] != '.' ||
                !parseHex(std::string_view(z.lower).substr(rootName.size() + 1), zone))
                continue;
        }
        out.push_back({zone, parent + z.name + "/"});
    }
    return out;
}

bool Outbound::removeStaleFlag(const std::string& flag) const {
    const int fd = ::open(flag.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[300];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (n <= 0 || !statted) return false;
    const std::string_view content(buf, static_cast<std::size_t>(n));
    if (ownerState(content) != OwnerState::Gone) return false;
    // Moved aside first: should another line have replaced the flag meanwhile, the one moved
    // is not the stale one and is put back.
    const std::string aside = flag + "." + std::to_string(::getpid());
    if (::rename(flag.c_str(), aside.c_str()) != 0) return false;
    struct stat moved {};
    if (::lstat(aside.c_str(), &moved) != 0 || moved.st_ino != st.st_ino ||
        moved.st_dev != st.st_dev) {
        if (::link(aside.c_str(), flag.c_str()) != 0 && errno != EEXIST)
            logMessage(log_, CP_FMT("Невозможно вернуть флаг `%s' - %s", flag.c_str(),
                                    errorText(errno).c_str()));
        ::unlink(aside.c_str());
        return false;
    }
    ::unlink(aside.c_str());
    logMessage(log_, CP_FMT("Флаг `%s' оставлен процессом %ld, которого больше нет - удален",
                            flag.c_str(), ownerPid(content)));
    return true;
}

bool Outbound::busyFlag(FIDOAddress& a, bool claim) const {
    auto flag = filePath(a, "bsy");
    if (!flag) return false;
    if (claim) {
        // binkd marks a node it is calling with .csy until the node has named itself: busy,
        // however old (it is binkd's, neither created nor removed here).
        auto callSetup = [&] {
            auto csy = filePath(a, "csy");
            return csy && fileExists(*csy);
        };
        if (callSetup()) return true;
        // Held by someone, in whatever case it was written, unless it is a flag of ours left
        // by a process that is gone.
        if (fileExists(*flag) && !removeStaleFlag(*flag)) return true;
        std::string dir = directoryOf(*flag);
        if (int rc = createDirectories(dir)) {
            logMessage(log_, CP_FMT("Невозможно создать каталог `%s' - %s", dir.c_str(),
                                    errorText(rc).c_str()));
            return false;
        }
        const UniqueFd fd(::open(flag->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == EEXIST) return true; // taken between the test and the creation
            logMessage(log_, CP_FMT("Невозможно создать флаг `%s' - %s", flag->c_str(),
                                    errorText(errno).c_str()));
            return false;
        }
        // Other programs only test for the flag; the mark lets a later claim see it as stale.
        const std::string mark = ownerMark();
        if (::write(fd.get(), mark.data(), mark.size()) < 0) {
            // An empty flag still guards the address.
        }
        // A call set up by binkd between the test and the creation goes first.
        if (callSetup()) {
            ::unlink(flag->c_str());
            return true;
        }
        a.busyHeld = true;
        return false;
    }
    if (!a.busyHeld) return false;
    if (::unlink(flag->c_str()) != 0) {
        logMessage(log_, CP_FMT("Невозможно удалить флаг `%s' - %s", flag->c_str(),
                                errorText(errno).c_str()));
        return false;
    }
    a.busyHeld = false;
    if (a.zone != options_.defZone || a.point != 0) {
        std::string dir = directoryOf(*flag);
        ::rmdir(dir.c_str()); // succeeds only when the directory has become empty
    }
    return false;
}

} // namespace kolok
