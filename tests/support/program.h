// Runs a built program for a test: arguments, working directory, extra environment, standard
// input closed, a hard time-out after which the child is killed by its PID; captures standard
// output, standard error and the exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace kolok::test {

struct ProgramResult {
    int exitCode = -1;     // exit status when the program exited normally, else -1
    int signal = 0;        // signal that ended the program, else 0
    bool timedOut = false; // killed because the time-out passed
    std::string out;       // standard output
    std::string err;       // standard error
    bool exited() const { return exitCode >= 0; }
};

struct ProgramRun {
    std::string path;              // the program (absolute, or relative to the caller's cwd)
    std::vector<std::string> args; // without argv[0]
    std::string workDir;           // empty: the caller's working directory
    // "NAME=value" added to (or replacing in) the caller's environment; "NAME" alone removes it.
    std::vector<std::string> env;
    std::chrono::milliseconds timeout{20000};
};

// Runs to the end (or the time-out) and returns what the program did.
ProgramResult runProgram(const ProgramRun& run);

// A program started in the background, for tests that need it running while they act
// (a second instance, a kill). The destructor kills it (SIGKILL, by its PID) and reaps it.
class BackgroundProgram {
  public:
    explicit BackgroundProgram(const ProgramRun& run);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int pid() const { return pid_; }
    // Sends a signal to the child (by its PID); false once it has been reaped.
    bool kill(int sig);
    // Waits up to the given time for the child to end; collects its output. True when it ended.
    bool wait(std::chrono::milliseconds limit, ProgramResult* result = nullptr);
    // Waits until standard output contains text (or the child ends, or the limit passes).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    const std::string& outSoFar() const { return out_; }

  private:
    void pump(int timeoutMs);
    int pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool reaped_ = false;
    int status_ = 0;
};

// Path of a program in the build directory ("kolok!2", "klk!ndl", a tool).
std::string binPath(const std::string& name);

// A run of the built program name in the directory dir with these arguments.
ProgramRun programIn(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                     std::chrono::milliseconds timeout);
// The environment of a run whose texts are UTF-8 on a dumb terminal.
inline const std::vector<std::string> kUtf8Terminal = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                                       "TERM=dumb"};
// A run of the mailer in dir with kUtf8Terminal.
ProgramRun mailerRun(const TempDir& dir, std::vector<std::string> args,
                     std::chrono::milliseconds timeout);
// Path inside the source tree.
std::string sourcePath(const std::string& relative);

} // namespace kolok::test
