// The schedule source: events as token sequences of type, name, time, action and parameters,
// read with the configuration tokenizer, up to "Complete." or the end of the file.
#include <strings.h>

#include <cerrno>

#include "config/reader.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "sched/schedule.h"

namespace kolok {

namespace {

// The count field of the compiled file is 16 bits wide.
constexpr std::size_t kScheduleEventLimit = 0xFFFF;

// Reads one event whose type word is the reader's current token. 0, 1 (input ended),
// 2 (error already reported) or 3 (unexpected token, still the reader's current one).
int parseEvent(CfgReader& reader, SchedRecord& r, const ActionContext& context) {
    const std::string& type = reader.token();
    if (strcasecmp(type.c_str(), "Event") == 0)
        r.Type = SchedTypeEvent;
    else if (strcasecmp(type.c_str(), "Force") == 0)
        r.Type = SchedTypeForce;
    else
        return 3;
    if (reader.next()) return 1;
    r.Name = reader.token();
    if (reader.next()) return 1;
    if (!parseScheduleTime(reader.token(), r)) {
        reader.say(
            CP_FMT("Hевеpное вpемя `%s' в стpоке %d", reader.token().c_str(), reader.line()));
        return 2;
    }
    return parseAction(r, reader, context);
}

} // namespace

int Schedule::parseSource(std::vector<SchedRecord>& events) {
    CfgReader reader(options_.watch, CfgReader::toLog(log_));
    if (!reader.open(options_.schedule)) {
        logMessage(log_, CP_FMT("Не могу открыть `%s' - %s", options_.schedule.c_str(),
                                errorText(errno).c_str()));
        return 1;
    }
    ActionContext context;
    context.flagsDir = &options_.flags;
    context.mainAddress = options_.mainAddress ? &*options_.mainAddress : nullptr;
    context.sectionName = "KEYs"; // the section the Flags message names for Create
    for (;;) {
        if (reader.next() != 0) {
            // The end of an included file comes once; reading goes on in the including file.
            if (reader.end()) break;
            continue;
        }
        if (reader.token() == "Complete.") break;
        SchedRecord r;
        const int rc = events.size() < kScheduleEventLimit ? parseEvent(reader, r, context) : 3;
        if (rc == 0) {
            events.push_back(std::move(r));
            continue;
        }
        if (rc != 2) reader.unexpected(rc);
        return 1;
    }
    return 0;
}

} // namespace kolok
