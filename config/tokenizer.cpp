// The character and token layers of the configuration reader and its directives.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/change_watch.h"
#include "config/reader.h"
#include "core/helpers.h"
#include "core/log.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

std::string cfgFormat(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string s = formatLine(format, args);
    va_end(args);
    return s;
}

void Config::printOn(std::ostream& out) const {
    out << "{Config:" << (saved ? saved->name : std::string("<NULL>")) << "}{Line:" << savedLine()
        << "}\n";
}

std::unique_ptr<CfgInput> CfgStack::pop() {
    if (entries_.empty()) return nullptr;
    std::unique_ptr<CfgInput> in = std::move(entries_.back().saved);
    entries_.pop_back();
    return in;
}

CfgReader::Sink CfgReader::standardOutput() {
    return [](const std::string& line) {
        printCp866(stdout, line + "\n");
        std::fflush(stdout);
    };
}

CfgReader::Sink CfgReader::toLog(Log& log) {
    return [&log](const std::string& line) { logMessage(log, "%s", line.c_str()); };
}

CfgReader::CfgReader(CfgFileList* watch, Sink sink) : watch_(watch), sink_(std::move(sink)) {
    token_.reserve(80);
}

void CfgReader::say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string s = formatLine(format, args);
    va_end(args);
    sayText(s);
}

void CfgReader::sayText(const std::string& text) {
    std::string s = text;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    std::size_t begin = 0;
    for (;;) {
        const std::size_t nl = s.find('\n', begin);
        if (sink_) sink_(s.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin));
        if (nl == std::string::npos) break;
        begin = nl + 1;
    }
}

bool CfgReader::load(const std::string& path, CfgInput& input) {
    // O_NONBLOCK: a FIFO or a device must not hold the open; only a regular file is read.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return false;
    const int fd = file.get();
    struct stat st;
    const int e = ::fstat(fd, &st) != 0 ? errno
                  : S_ISREG(st.st_mode) ? 0
                  : S_ISDIR(st.st_mode) ? EISDIR
                                        : EINVAL;
    if (e != 0) {
        errno = e;
        return false;
    }
    input.name = path;
    input.data.clear();
    input.pos = 0;
    input.line = 1;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            errno = e;
            return false;
        }
        if (n == 0) break;
        input.data.append(block, static_cast<std::size_t>(n));
        if (input.data.size() > kCfgFileLimit) {
            errno = EFBIG;
            return false;
        }
    }
    return true;
}

bool CfgReader::open(const std::string& path) {
    auto in = std::make_unique<CfgInput>();
    if (!load(path, *in)) return false;
    current_ = std::move(in);
    stack_.clear();
    return true;
}

void CfgReader::openText(std::string name, std::string data) {
    current_ = std::make_unique<CfgInput>();
    current_->name = std::move(name);
    current_->data = std::move(data);
    stack_.clear();
}

void CfgReader::close() {
    if (current_) line_ = current_->line;
    current_.reset();
    stack_.clear();
}

bool CfgReader::end() const {
    if (!stack_.empty()) return false;
    if (!current_) return true;
    return current_->pos >= current_->data.size();
}

int CfgReader::rawGet() {
    if (!current_ || current_->pos >= current_->data.size()) return -1;
    const int c = static_cast<unsigned char>(current_->data[current_->pos++]);
    if (c == '\n') ++current_->line;
    return c;
}

void CfgReader::putBack(CfgInput::Char c) {
    // Steps back to where the character began; it is decoded (and counted) again when read.
    if (!current_ || c.c < 0) return;
    current_->pos = c.startPos;
    current_->line = c.startLine;
}

CfgInput::Char CfgReader::getChar() {
    if (!current_) return {};
    const std::size_t startPos = current_->pos;
    const int startLine = current_->line;
    auto make = [&](int c, bool literal) {
        return CfgInput::Char{c, literal, startPos, startLine};
    };
    for (;;) {
        const int c = rawGet();
        if (c != '^') return make(c, false);
        const int n = rawGet();
        auto unread = [&] {
            // The character after the caret is read normally: step back over it.
            if (n < 0) return;
            --current_->pos;
            if (n == '\n') --current_->line;
        };
        switch (n) {
        case '\n':
            continue; // the line goes on on the next line
        case '\r':
            if (current_->pos < current_->data.size() && current_->data[current_->pos] == '\n') {
                rawGet();
                continue;
            }
            unread();
            return make('^', false);
        case '^':
            return make('^', true);
        case 'b':
            return make(8, true);
        case 'f':
            return make(12, true);
        case 'n':
            return make(10, true);
        case 'r':
            return make(13, true);
        case 't':
            return make(9, true);
        default:
            break;
        }
        auto digits = [&](int base, int count, int value) {
            for (int i = 0; i < count; ++i) {
                if (current_->pos >= current_->data.size()) break;
                const int d = static_cast<unsigned char>(current_->data[current_->pos]);
                int v;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                else
                    break;
                if (v >= base) break;
                ++current_->pos;
                value = value * base + v;
            }
            return make(value & 0xFF, true);
        };
        if (n == '0') return digits(8, 3, 0);
        if (n == 'x' || n == 'X') return digits(16, 2, 0);
        if (n >= '1' && n <= '9') return digits(10, 2, n - '0');
        unread();
        return make('^', false);
    }
}

void CfgReader::skipLine() {
    // Up to the line end, which is left for the next token (it counts then).
    while (current_ && current_->pos < current_->data.size() &&
           current_->data[current_->pos] != '\n')
        ++current_->pos;
}

bool CfgReader::include(const std::string& file) {
    if (watch_) watch_->registerFile(file);
    auto in = std::make_unique<CfgInput>();
    bool ok;
    if (sandbox_) {
        errno = EACCES;
        ok = false;
    } else if (stack_.size() >= kCfgIncludeDepth) {
        errno = ELOOP;
        ok = false;
    } else {
        ok = load(file, *in);
    }
    if (!ok) {
        const std::string why = errorText(errno);
        say(CP_FMT("Строка %d, не могу открыть `%s' - %s", line(), file.c_str(), why.c_str()));
        return false;
    }
    say(CP_FMT("Строка %d, обрабатываем файл `%s'", line(), file.c_str()));
    stack_.push(std::move(current_));
    current_ = std::move(in);
    return true;
}

namespace {

bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool directive(const std::string& t, char kind) {
    return t.size() >= 3 && t[0] == kind && t[1] == '(' && t.back() == ')';
}

std::string inner(const std::string& t) {
    return t.substr(2, t.size() - 3);
}

} // namespace

int CfgReader::next() {
    for (;;) {
        token_.clear();
        bool quoted = false, ended = false;
        CfgInput::Char ch;
        do {
            ch = getChar();
        } while (!ch.literal && ch.c >= 0 && isBlank(ch.c));
        for (;; ch = getChar()) {
            if (ch.c < 0) {
                ended = true;
                break;
            }
            if (ch.literal) {
                token_.push_back(static_cast<char>(ch.c));
                continue;
            }
            if (!quoted) {
                if (isBlank(ch.c)) {
                    putBack(ch); // its line end counts with the next token
                    break;
                }
                if (ch.c == ';') {
                    skipLine();
                    break;
                }
                if (ch.c == '"') {
                    const CfgInput::Char n = getChar();
                    if (n.c < 0 || (n.c == '"' && !n.literal)) {
                        token_.push_back('"');
                    } else {
                        quoted = true;
                        putBack(n);
                    }
                    continue;
                }
                token_.push_back(static_cast<char>(ch.c));
            } else {
                if (ch.c == '"') {
                    const CfgInput::Char n = getChar();
                    if (n.c == '"' && !n.literal) {
                        token_.push_back('"');
                        continue;
                    }
                    putBack(n); // the next token starts here
                    break;
                }
                token_.push_back(static_cast<char>(ch.c));
            }
        }
        if (token_.empty()) {
            if (!ended) continue; // a comment or an empty line
            if (stack_.empty()) return 1;
            const int reached = current_ ? current_->line : 0;
            current_ = stack_.pop();
            say(CP_FMT("Строка %d, возврат в предыдущий файл", reached));
            return 1;
        }
        if (directive(token_, '%')) {
            say(CP_FMT("Строка %d, коментарий: %s", line(), inner(token_).c_str()));
            continue;
        }
        if (directive(token_, '$')) {
            std::string name = inner(token_);
            for (char& c : name)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            const char* value = std::getenv(name.c_str());
            token_ = value ? std::string(value) : name;
        }
        if (directive(token_, '@')) {
            include(inner(token_));
            continue;
        }
        return 0;
    }
}

} // namespace kolok
