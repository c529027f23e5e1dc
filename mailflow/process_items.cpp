#include "mailflow/process_items.h"

#include <strings.h>

#include <cerrno>

#include "core/file_kind.h"
#include "platform/cp866.h"
#include "platform/files.h"

namespace kolok {

namespace {

std::vector<SessionItem> itemsOf(const std::vector<ProcessItem>& list) {
    std::vector<SessionItem> items;
    for (const ProcessItem& p : list)
        items.emplace_back(p);
    return items;
}

// The name part of a path: after the last "/", "\" or ":".
std::string namePart(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

const char* typeName(int t) {
    static const char* const kNames[] = {"Unknown", "File", "Mask", "NetMail", "ArcMail", "Files"};
    return t >= 0 && t <= 5 ? kNames[t] : "<*Who known?*>";
}

const char* doName(int d) {
    static const char* const kNames[] = {"Unknown", "Exec", "Create", "Run"};
    return d >= 0 && d <= 3 ? kNames[d] : "<*Who known?*>";
}

} // namespace

SessionItem::SessionItem(int t, int a, std::optional<std::string> p, std::string x)
    : type(t), action(a), pattern(std::move(p)), text(std::move(x)) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (type == Mask) {
        std::string error;
        if (pattern) compiled = regcomp(pattern->c_str(), error);
        valid = compiled != nullptr;
    }
}

void SessionItem::printOn(std::ostream& out) const {
    out << "{{Mask:" << (pattern ? *pattern : "<NULL>")
        << "}{Action:" << (text.empty() ? std::string("<NULL>") : text)
        << "}{Type:" << typeName(type) << "}{Do:" << doName(action) << "}}";
}

ProcessItems::ProcessItems(Log& log, CommandRunner& runner, std::vector<SessionItem> online,
                           std::vector<SessionItem> after, bool once)
    : log_(log), runner_(runner), online_(std::move(online)), after_(std::move(after)),
      once_(once) {}

ProcessItems::ProcessItems(Log& log, CommandRunner& runner, const Settings& s)
    : ProcessItems(log, runner, itemsOf(s.process.Online), itemsOf(s.process.After),
                   s.ProcessOnce()) {}

bool ProcessItems::readList(std::FILE* f, std::vector<std::string>& paths) {
    std::rewind(f);
    std::string line;
    for (;;) {
        const int c = std::fgetc(f);
        if (c == EOF || c == '\n') {
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty()) paths.push_back(line);
            line.clear();
            if (c == EOF) break;
            continue;
        }
        line += static_cast<char>(c);
    }
    const bool failed = std::ferror(f);
    const int error = errno;
    std::clearerr(f);
    std::fseek(f, 0, SEEK_END); // later writers append
    if (failed) {
        logMessage(log_, CP_FMT("Hевозможно пpочитать список пpиятых файлов - %s",
                                errorText(error).c_str()));
        return false;
    }
    return true;
}

void ProcessItems::processInbound(std::uint32_t elapsed, const FIDOAddress& address,
                                  const std::vector<SessionItem>& items, std::FILE* received) {
    if (items.empty() || !received) return;
    std::vector<std::string> paths;
    readList(received, paths);
    if (paths.empty()) return;
    for (const SessionItem& item : items) {
        switch (item.type) {
        case SessionItem::File:
        case SessionItem::Mask:
            for (const std::string& path : paths) {
                const std::string name = namePart(path);
                const bool match =
                    item.type == SessionItem::File
                        ? item.pattern && ::strcasecmp(item.pattern->c_str(), name.c_str()) == 0
                        : item.valid && maskMach(item.compiled.get(), name.c_str()) == 1;
                if (!match) continue;
                runItem(item, path, elapsed, address);
                if (once_) break;
            }
            break;
        case SessionItem::NetMail:
        case SessionItem::ArcMail:
        case SessionItem::Files: {
            const int wanted = item.type == SessionItem::NetMail   ? FileMail
                               : item.type == SessionItem::ArcMail ? FileEchoMail
                                                                   : FileOther;
            for (const std::string& path : paths) {
                FILETYPE type = FileUnknown;
                MSGOFFILETYPE(path, &type);
                if (type != wanted) continue;
                runItem(item, path, elapsed, address);
                break;
            }
            break;
        }
        default:
            logText(log_, "processInbound: неизвестный ProcessItemType"_cp);
            break;
        }
    }
}

void ProcessItems::runItem(const SessionItem& item, const std::string& path, std::uint32_t elapsed,
                           const FIDOAddress& address) {
    switch (item.action) {
    case SessionItem::Exec:
        runner_.buildCommand(item.text, path, elapsed, &address, RunMode::Wait);
        break;
    case SessionItem::Run:
        runner_.buildCommand(item.text, path, elapsed, &address, RunMode::Session);
        break;
    case SessionItem::Create:
        createFlag(item.text);
        break;
    case 0:
        logText(log_, "SessionItem::process -> doDo==unknownProcessItemDo");
        break;
    default:
        logText(log_, "SessionItem::process -> doDo==???");
        break;
    }
}

void ProcessItems::createFlag(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        logMessage(log_, CP_FMT("Hевозможно создать флаг `%s' - %s", path.c_str(),
                                errorText(errno).c_str()));
        return;
    }
    std::fclose(f);
    logMessage(log_, CP_FMT("Создан флаг %s", path.c_str()));
}

} // namespace kolok
