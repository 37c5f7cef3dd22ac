#include "base/signals.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace signals {

namespace {

// State a handler may touch: lock-free flags and the pipe's descriptors.
volatile std::sig_atomic_t pendingTerminate = 0;  // the signal number, 0 for none
volatile std::sig_atomic_t pendingInterrupt = 0;
volatile std::sig_atomic_t pendingSuspend = 0;
volatile std::sig_atomic_t pendingResize = 0;
int wakePipe[2] = {-1, -1};
bool interactiveInput = false;

constexpr std::array caughtSignals = {SIGHUP, SIGTERM, SIGINT};
constexpr std::array terminalSignals = {SIGTSTP, SIGWINCH};

Meaning meaningOf(int signo) {
    switch (signo) {
    case SIGINT:
        return interactiveInput ? Meaning::Interrupt : Meaning::Terminate;
    case SIGTSTP:
        return Meaning::Suspend;
    case SIGWINCH:
        return Meaning::Resize;
    default:
        return Meaning::Terminate;
    }
}

// Async-signal-safe: also used from inside a handler, where signo is blocked.
[[noreturn]] void endNow(int signo) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signo, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    _exit(128 + signo);
}

void onSignal(int signo) {
    const int savedErrno = errno;
    const Meaning meaning = meaningOf(signo);
    // Asked twice: no more waiting for the clean-up. A resize or Ctrl-Z never
    // cuts it short.
    if (pendingTerminate != 0 && (meaning == Meaning::Terminate || meaning == Meaning::Interrupt))
        endNow(signo);
    switch (meaning) {
    case Meaning::Terminate:
        pendingTerminate = signo;
        break;
    case Meaning::Interrupt:
        pendingInterrupt = 1;
        break;
    case Meaning::Suspend:
        pendingSuspend = 1;
        break;
    case Meaning::Resize:
        pendingResize = 1;
        break;
    }
    const char byte = 1;
    (void)!::write(wakePipe[1], &byte, 1);  // a full pipe already wakes the reader
    errno = savedErrno;
}

// The pipe keeps clear of descriptors 0 to 2: when the editor is started with
// one of its standard streams closed, that stream must stay closed.
void openWakePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    for (int i = 0; i < 2; ++i) {
        wakePipe[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        ::close(ends[i]);
    }
    if (wakePipe[0] < 0 || wakePipe[1] < 0) {
        for (int& fd : wakePipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
}

void catchSignal(int signo) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted: the main flow learns of a signal
    // from the wake-up pipe, never from EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

void Install(bool interactive) {
    interactiveInput = interactive;
    if (wakePipe[0] < 0)
        openWakePipe();

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    for (int signo : caughtSignals)
        catchSignal(signo);
}

void CatchTerminalSignals(bool on) {
    for (int signo : terminalSignals) {
        if (on) {
            catchSignal(signo);
        } else {
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            ::sigaction(signo, &byDefault, nullptr);
        }
    }
}

int WakeFd() {
    return wakePipe[0];
}

std::optional<Caught> Take() {
    char drain[64];
    while (wakePipe[0] >= 0 && ::read(wakePipe[0], drain, sizeof drain) > 0) {
    }
    if (pendingTerminate != 0)
        return Caught{pendingTerminate, Meaning::Terminate};
    if (pendingInterrupt != 0) {
        pendingInterrupt = 0;
        return Caught{SIGINT, Meaning::Interrupt};
    }
    if (pendingSuspend != 0) {
        pendingSuspend = 0;
        return Caught{SIGTSTP, Meaning::Suspend};
    }
    if (pendingResize != 0) {
        pendingResize = 0;
        return Caught{SIGWINCH, Meaning::Resize};
    }
    return std::nullopt;
}

bool Terminating() {
    return pendingTerminate != 0;
}

void Stop() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction before {};
    ::sigaction(SIGTSTP, &byDefault, &before);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(SIGTSTP);  // returns once the process is continued
    ::sigaction(SIGTSTP, &before, nullptr);
}

void Die(int signo) {
    endNow(signo);
}

}  // namespace signals
