#include "mailflow/external_programs.h"

#include <cstdlib>

#include "core/helpers.h"
#include "line/modem.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kolok {

ExternalPrograms::ExternalPrograms(Log& log, Modem* modem, const Outbound* outbound,
                                   ProgramHost& host, ExternalOptions options)
    : log_(log), modem_(modem), outbound_(outbound), host_(host), options_(std::move(options)) {}

CommandFacts ExternalPrograms::facts() const {
    CommandFacts f;
    if (modem_) {
        f.port = modem_->portName();
        f.handle = modem_->portOpen() ? modem_->device().descriptor() : -1;
        f.baud = modem_->connectSpeed();
    }
    return f;
}

std::vector<std::string> ExternalPrograms::commandList(const std::string& text,
                                                       const std::optional<std::string>& name,
                                                       std::uint32_t elapsed,
                                                       const FIDOAddress* address) const {
    CommandFacts f = facts();
    f.address = address;
    f.elapsed = elapsed;
    f.name = name;
    std::optional<std::string> comspec;
    if (options_.comspec) {
        comspec = options_.comspec();
    } else if (const char* v = std::getenv("COMSPEC")) {
        comspec = v;
    }
    return commandArguments(expandCommandWords(text, f, outbound_), comspec);
}

void ExternalPrograms::runProgram(const std::optional<std::string>& /*title*/,
                                  const std::vector<std::string>& list, RunMode mode) {
    logMessage(log_, CP_FMT("Выполняю `%s'", joinArguments(list).c_str()));
    ProgramStart start;
    start.args = list;
    start.keepFd = modem_ && modem_->portOpen() ? modem_->device().descriptor() : -1;
    if (mode == RunMode::Wait) {
        host_.programBegins();
        const int rc = runProgramAndWait(start);
        host_.programEnds();
        if (rc)
            logMessage(log_, CP_FMT("Пpоцесс выполнить невожможно - %s", errorText(rc).c_str()));
        return;
    }
    start.outputPath = options_.outputPath;
    if (int rc = detached_.start(start)) {
        logMessage(log_, CP_FMT("Запустить Linux сессию невожможно - %d", rc));
        reportSystemError(&log_, rc);
    }
}

void ExternalPrograms::buildCommand(const std::string& text, const std::optional<std::string>& name,
                                    std::uint32_t elapsed, const FIDOAddress* address,
                                    RunMode mode) {
    runProgram(std::nullopt, commandList(text, name, elapsed, address), mode);
}

int ExternalPrograms::runAction(const SchedRecord& r, const FIDOAddress* address) {
    const std::string text = r.Params.value_or("");
    switch (r.Action) {
    case SchedActionExec:
        runProgram(r.Name, commandList(text, std::nullopt, 0, address), RunMode::Wait);
        return 0;
    case SchedActionRun:
        runProgram(r.Name, commandList(text, std::nullopt, 0, address), RunMode::Session);
        return 0;
    case SchedActionExecClose: {
        if (modem_) modem_->closePort();
        runProgram(r.Name, commandList(text, std::nullopt, 0, address), RunMode::Wait);
        if (!modem_) return 0;
        if (int rc = modem_->openPort()) {
            logMessage(log_,
                       CP_FMT("Hевозможно получить доступ к COM%d - %d", modem_->portNumber(), rc));
            reportSystemError(&log_, rc);
            return 1;
        }
        static_cast<void>(modem_->checkModem());
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace kolok
