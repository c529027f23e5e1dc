// Outside programs: the schedule's Exec, ExecClose and Run actions, the process items and the
// BBS. A command is expanded (mailflow/command_line.h) and started either on our terminal,
// waited for (Exec), or detached in a session of its own (Run).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/action.h"
#include "core/address.h"
#include "core/log.h"
#include "mailflow/command_line.h"
#include "platform/process.h"

namespace kolok {

class Modem;
class Outbound;

// What gives way to a program that runs on our terminal: the screen leaves the full screen
// and the status line, splitter and busy-flag threads hold; afterwards all come back.
class ProgramHost {
  public:
    virtual ~ProgramHost() = default;
    virtual void programBegins() {}
    virtual void programEnds() {}
};

inline ProgramHost& noProgramHost() {
    static ProgramHost host;
    return host;
}

// How a command is started: Exec waits for the program, Run does not.
enum class RunMode { Wait = 0, Session = 1 };

// The process items' view of the runner (a test puts a recorder in its place).
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // Expands text and starts it. name: the matched file (none: "*not available*").
    virtual void buildCommand(const std::string& text, const std::optional<std::string>& name,
                              std::uint32_t elapsed, const FIDOAddress* address, RunMode mode) = 0;
};

struct ExternalOptions {
    // Where detached programs write their output; empty: /dev/null.
    std::string outputPath;
    // The COMSPEC value; empty means: read the environment at each start.
    std::function<std::optional<std::string>()> comspec;
};

class ExternalPrograms : public CommandRunner {
  public:
    // modem may be null (no port: "%Port" empty, "%Handle" -1, "%Baud" 0, ExecClose runs as
    // Exec); outbound may be null.
    ExternalPrograms(Log& log, Modem* modem, const Outbound* outbound, ProgramHost& host,
                     ExternalOptions options = {});

    // Logs "Выполняю `...'" and starts the list (list[0] the program). Failures are logged.
    void runProgram(const std::optional<std::string>& title, const std::vector<std::string>& list,
                    RunMode mode);

    void buildCommand(const std::string& text, const std::optional<std::string>& name,
                      std::uint32_t elapsed, const FIDOAddress* address, RunMode mode) override;

    // The Exec, ExecClose and Run actions: 0, or 1 when the port could not be reopened after
    // ExecClose.
    int runAction(const SchedRecord& record, const FIDOAddress* address);

    // The argument list a command gets now (the facts of the line filled in).
    std::vector<std::string> commandList(const std::string& text,
                                         const std::optional<std::string>& name,
                                         std::uint32_t elapsed, const FIDOAddress* address) const;

  private:
    CommandFacts facts() const;

    Log& log_;
    Modem* modem_;
    const Outbound* outbound_;
    ProgramHost& host_;
    ExternalOptions options_;
    DetachedPrograms detached_;
};

} // namespace kolok
