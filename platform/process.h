// Starting outside programs: a child the caller waits for, or a detached program in a session
// of its own. The child keeps its standard descriptors and at most one more (the port, for
// "%Handle"); every other descriptor of ours is closed before the program starts.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolok {

struct ProgramStart {
    // args[0] is the program; without a "/" it is searched for along PATH.
    std::vector<std::string> args;
    // The one descriptor the program inherits besides 0, 1 and 2; -1 for none.
    int keepFd = -1;
    // Detached programs: standard output and error appended to this file (created mode 0600,
    // a symbolic link is not followed); /dev/null when empty or it cannot be opened. Standard
    // input is /dev/null.
    std::string outputPath;
};

// Runs the program on our terminal and waits for its end. The kept descriptor is handed over
// in blocking mode and its mode restored afterwards. Returns 0, or the errno value of a failed
// start (program not found, not executable, fork failed); exitStatus gets the waitpid status.
[[nodiscard]] int runProgramAndWait(const ProgramStart& start, int* exitStatus = nullptr);

// Programs started in a new session without waiting for them. Each is reaped by a thread of
// this object as soon as it ends, so no zombie stays; those still running when the object ends
// live on (the system's init takes them over).
class DetachedPrograms {
  public:
    DetachedPrograms();
    ~DetachedPrograms();
    DetachedPrograms(const DetachedPrograms&) = delete;
    DetachedPrograms& operator=(const DetachedPrograms&) = delete;

    // Returns 0 once the program runs, or the errno value of a failed start; pid gets its id.
    [[nodiscard]] int start(const ProgramStart& start, int* pid = nullptr);
    // Programs started and not yet ended.
    std::size_t running() const;

  private:
    void reap();

    struct Child {
        int pid;
        int pidFd;
    };
    mutable std::mutex m_;
    std::vector<Child> children_;
    bool stop_ = false;
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace kolok
