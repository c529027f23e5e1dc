#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/signals.h"

namespace kolok {

namespace {

// The program's path: as given when it names a directory, else the first executable match
// along PATH. Done before fork, since the search allocates.
int resolveProgram(const std::string& name, std::string& path) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        path = name;
        return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
    }
    const char* env = std::getenv("PATH");
    const std::string dirs = env && *env ? env : "/bin:/usr/bin";
    int error = ENOENT;
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = dirs.find(':', from);
        std::string candidate(dirs, from, to == std::string::npos ? std::string::npos : to - from);
        if (candidate.empty()) candidate.push_back('.');
        candidate.append(1, '/').append(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return 0;
        }
        if (errno == EACCES) error = EACCES;
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return error;
}

// Closes every descriptor from 3 up except the two given (async-signal-safe).
void closeAllBut(int a, int b) {
    int keep[2] = {std::min(a, b), std::max(a, b)};
    unsigned from = 3;
    for (int k : keep) {
        if (k < static_cast<int>(from)) continue;
        if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    ::close_range(from, ~0U, 0);
}

void writeError(int fd, int error) {
    ssize_t n = ::write(fd, &error, sizeof error);
    (void)n;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* path, char* const* argv, int keepFd, int errorFd,
                            const char* output) {
    resetSignalsInChild();
    if (output) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = *output ? ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600) : -1;
        if (out < 0) out = ::open("/dev/null", O_WRONLY);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
    }
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0); // inherited across exec
    closeAllBut(keepFd, errorFd);
    ::execve(path, argv, environ);
    writeError(errorFd, errno);
    ::_exit(127);
}

struct Prepared {
    std::string path;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

int prepare(const ProgramStart& start, Prepared& p) {
    if (start.args.empty()) return ENOENT;
    if (int rc = resolveProgram(start.args.front(), p.path)) return rc;
    p.args = start.args;
    for (std::string& a : p.args)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    return 0;
}

// Reads the start result the child reports through the pipe: end of file once exec succeeded.
int readStartError(int fd) {
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, &error, sizeof error);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof error)) error = 0;
        break;
    }
    ::close(fd);
    return error;
}

int reapChild(pid_t pid, int* status) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (status) *status = st;
    return 0;
}

} // namespace

int runProgramAndWait(const ProgramStart& start, int* exitStatus) {
    Prepared p;
    if (int rc = prepare(start, p)) return rc;
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
    // A non-blocking port would make the program's reads fail with EAGAIN; we do not read
    // the line while it runs.
    int flags = start.keepFd >= 0 ? ::fcntl(start.keepFd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(start.keepFd, F_SETFL, flags & ~O_NONBLOCK);
    const pid_t pid = ::fork();
    if (pid == 0) execChild(p.path.c_str(), p.argv.data(), start.keepFd, pipeFd[1], nullptr);
    const int forkError = pid < 0 ? errno : 0;
    ::close(pipeFd[1]);
    int rc = forkError;
    if (pid > 0) {
        rc = readStartError(pipeFd[0]);
        reapChild(pid, exitStatus);
    } else {
        ::close(pipeFd[0]);
    }
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(start.keepFd, F_SETFL, flags);
    return rc;
}

DetachedPrograms::DetachedPrograms() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { reap(); });
}

DetachedPrograms::~DetachedPrograms() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    const std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
    thread_.join();
    for (const Child& c : children_)
        if (c.pidFd >= 0) ::close(c.pidFd);
    ::close(wakeFd_);
}

std::size_t DetachedPrograms::running() const {
    std::lock_guard lock(m_);
    return children_.size();
}

int DetachedPrograms::start(const ProgramStart& start, int* pidOut) {
    Prepared p;
    if (int rc = prepare(start, p)) return rc;
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
    const char* output = start.outputPath.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        execChild(p.path.c_str(), p.argv.data(), start.keepFd, pipeFd[1], output);
    }
    const int forkError = pid < 0 ? errno : 0;
    ::close(pipeFd[1]);
    if (pid < 0) {
        ::close(pipeFd[0]);
        return forkError;
    }
    const int rc = readStartError(pipeFd[0]);
    if (rc) {
        reapChild(pid, nullptr);
        return rc;
    }
    if (pidOut) *pidOut = pid;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
        std::lock_guard lock(m_);
        children_.push_back({pid, pidFd});
    }
    const std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
    return 0;
}

void DetachedPrograms::reap() {
    for (;;) {
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        bool polling = false; // a child without a pidfd is looked at once a second
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            for (const Child& c : children_) {
                if (c.pidFd >= 0)
                    fds.push_back({c.pidFd, POLLIN, 0});
                else
                    polling = true;
            }
        }
        ::poll(fds.data(), fds.size(), polling ? 1000 : -1);
        std::uint64_t count;
        ssize_t n = ::read(wakeFd_, &count, sizeof count);
        (void)n;
        std::lock_guard lock(m_);
        std::erase_if(children_, [](const Child& c) {
            int status;
            if (::waitpid(c.pid, &status, WNOHANG) == 0) return false;
            if (c.pidFd >= 0) ::close(c.pidFd);
            return true;
        });
    }
}

} // namespace kolok
