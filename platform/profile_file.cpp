#include "platform/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"

namespace kolok {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

std::string escape(std::string_view in) {
    std::string out;
    for (char c : in) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Creates the missing directories leading to path's file, each with mode 0700.
int makeParents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

} // namespace

std::string userProfilePath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kolok/profile.ini";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/kolok/profile.ini";
    return {};
}

bool parseProfile(std::string_view text, std::string_view application, ProfileValues& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    ProfileValues found;
    bool inside = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view t = trim(line);
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        if (t.front() == '[') {
            if (t.back() != ']' || t.size() < 2) return false;
            inside = trim(t.substr(1, t.size() - 2)) == application;
            continue;
        }
        const std::size_t eq = t.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        const std::string_view key = trim(t.substr(0, eq));
        if (key.empty()) return false;
        // The value as written after "=", blanks inside it kept; only the line end's CR goes.
        std::string_view raw = line.substr(line.find('=') + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string value;
        if (!unescape(raw, value)) return false;
        if (inside) found[std::string(key)] = std::move(value);
    }
    for (auto& [k, v] : found)
        out[k] = std::move(v);
    return true;
}

std::string formatProfile(std::string_view application, const ProfileValues& values) {
    std::string text = "[" + std::string(application) + "]\n";
    for (const auto& [k, v] : values)
        text += k + "=" + escape(v) + "\n";
    return text;
}

ProfileRead readProfileFile(const std::string& path, std::string_view application,
                            ProfileValues& out, int& error) {
    error = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = errno;
        return error == ENOENT ? ProfileRead::Missing : ProfileRead::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return ProfileRead::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) return ProfileRead::Damaged;
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return ProfileRead::Unreadable;
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
        if (text.size() > kProfileLimit) return ProfileRead::Damaged;
    }
    return parseProfile(text, application, out) ? ProfileRead::Ok : ProfileRead::Damaged;
}

ProfileWrite writeProfileFile(const std::string& path, std::string_view application,
                              const ProfileValues& values, int& error) {
    error = 0;
    if (path.empty() || path.back() == '/') {
        error = ENOENT;
        return ProfileWrite::NoDirectory;
    }
    if (int rc = makeParents(path); rc != 0) {
        error = rc;
        return ProfileWrite::NoDirectory;
    }
    // mkstemp makes the file anew with O_EXCL and mode 0600: a link planted at the name is
    // never followed.
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd) {
        error = errno;
        return ProfileWrite::Failed;
    }
    const std::string text = formatProfile(application, values);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return ProfileWrite::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || fd.reset() != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        return ProfileWrite::Failed;
    }
    return ProfileWrite::Ok;
}

} // namespace kolok
