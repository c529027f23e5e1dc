#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kolok {

namespace {

sigset_t watchedSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

char gAbortText[512];
std::size_t gAbortLength = 0;
int gAbortCode = 2;

void onAbort(int) {
    if (gAbortLength) {
        ssize_t n = ::write(2, gAbortText, gAbortLength);
        (void)n;
    }
    ::_exit(gAbortCode);
}

} // namespace

SignalWatch::SignalWatch(Actions actions) : actions_(std::move(actions)) {
    sigset_t set = watchedSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) == 0) {
        wakeRead_.reset(pipeFd[0]);
        wakeWrite_.reset(pipeFd[1]);
    }
    thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    if (wakeWrite_) {
        char c = 0;
        ssize_t n = ::write(wakeWrite_.get(), &c, 1);
        (void)n;
    }
    if (thread_.joinable()) thread_.join();
}

void SignalWatch::watch() {
    sigset_t set = watchedSet();
    UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!sfd) return;
    for (;;) {
        pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, wakeRead_ ? 2 : 1, -1) < 0) continue;
        if (fds[1].revents) break;
        signalfd_siginfo info;
        if (::read(sfd.get(), &info, sizeof info) != sizeof info) continue;
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) {
            if (actions_.terminate) actions_.terminate(info.ssi_signo == SIGHUP);
        } else if (actions_.interrupt) {
            actions_.interrupt();
        }
    }
}

void resetSignalsInChild() {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT, SIGPIPE})
        ::signal(sig, SIG_DFL);
    sigset_t set = watchedSet();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void installAbortStop(const std::string& text, int exitCode) {
    gAbortLength = std::min(text.size(), sizeof gAbortText);
    std::memcpy(gAbortText, text.data(), gAbortLength);
    gAbortCode = exitCode;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAbort;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGABRT, &sa, nullptr);
}

void quickExit(const std::string& text, int exitCode) {
    ssize_t n = ::write(2, text.data(), text.size());
    (void)n;
    ::_exit(exitCode);
}

} // namespace kolok
