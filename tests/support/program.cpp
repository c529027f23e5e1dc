#include "tests/support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kolok::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& x : extra) {
        const std::string name = x.substr(0, x.find('='));
        std::erase_if(env, [&](const std::string& e) {
            return e.compare(0, name.size() + 1, name + "=") == 0 || e == name;
        });
        if (x.find('=') != std::string::npos) env.push_back(x);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Reads what is there from fd into out; closes fd (sets -1) at end of file.
void drain(int& fd, std::string& out) {
    if (fd < 0) return;
    char block[4096];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0) {
            out.append(block, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        ::close(fd);
        fd = -1;
        return;
    }
}

void fillResult(int status, ProgramResult& r) {
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

} // namespace

BackgroundProgram::BackgroundProgram(const ProgramRun& run) {
    std::vector<std::string> argv{run.path};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env = mergedEnvironment(run.env);
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    const std::string dir = run.workDir;

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Child: only async-signal-safe calls from here on.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

BackgroundProgram::~BackgroundProgram() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool BackgroundProgram::kill(int sig) {
    return !reaped_ && ::kill(pid_, sig) == 0;
}

void BackgroundProgram::pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) {
        if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    drain(outFd_, out_);
    drain(errFd_, err_);
}

bool BackgroundProgram::wait(std::chrono::milliseconds limit, ProgramResult* result) {
    const auto end = Clock::now() + limit;
    Clock::time_point reapedAt{};
    for (;;) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        if (reaped_ && reapedAt == Clock::time_point{}) reapedAt = Clock::now();
        if (reaped_ && outFd_ < 0 && errFd_ < 0) break;
        // A grandchild may keep the pipes open after the child ended: read a little longer.
        if (reaped_ && Clock::now() - reapedAt > std::chrono::milliseconds(300)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pump(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    drain(outFd_, out_);
    drain(errFd_, err_);
    if (result) {
        result->out = out_;
        result->err = err_;
        if (reaped_) fillResult(status_, *result);
    }
    return reaped_;
}

bool BackgroundProgram::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        if (reaped_ && outFd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pump(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return true;
}

ProgramResult runProgram(const ProgramRun& run) {
    BackgroundProgram p(run);
    ProgramResult r;
    if (!p.wait(run.timeout, &r)) {
        p.kill(SIGKILL);
        p.wait(std::chrono::milliseconds(5000), &r);
        r.timedOut = true;
        r.exitCode = -1;
    }
    return r;
}

std::string binPath(const std::string& name) {
    const char* dir = std::getenv("KOLOK_BIN_DIR");
    return std::string(dir && *dir ? dir : KOLOK_BIN_DIR) + "/" + name;
}

ProgramRun programIn(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                     std::chrono::milliseconds timeout) {
    ProgramRun r;
    r.path = binPath(name);
    r.args = std::move(args);
    r.workDir = dir.str();
    r.timeout = timeout;
    return r;
}

ProgramRun mailerRun(const TempDir& dir, std::vector<std::string> args,
                     std::chrono::milliseconds timeout) {
    ProgramRun r = programIn(dir, "kolok!2", std::move(args), timeout);
    r.env = kUtf8Terminal;
    return r;
}

std::string sourcePath(const std::string& relative) {
    const char* dir = std::getenv("KOLOK_SOURCE_DIR");
    return std::string(dir && *dir ? dir : KOLOK_SOURCE_DIR) + "/" + relative;
}

} // namespace kolok::test
