#include "base/signals.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace signals {

namespace {

// State a handler may touch: lock-free flags and the pipe's descriptors.
volatile std::sig_atomic_t pendingTerminate = 0;  // the signal number, 0 for none
volatile std::sig_atomic_t pendingInterrupt = 0;
volatile std::sig_atomic_t pendingSuspend = 0;
volatile std::sig_atomic_t pendingResize = 0;
volatile std::sig_atomic_t recovering = 0;
int wakePipe[2] = {-1, -1};
bool interactiveInput = false;

constexpr std::array caughtSignals = {SIGHUP, SIGTERM, SIGQUIT, SIGINT};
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

// Both async-signal-safe: also used from inside a handler.
void setAction(int signo, void (*handler)(int), int flags = 0, struct sigaction* before = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signo, &action, before);
}

void unblock(int signo) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// Inside a handler signo is blocked: it is unblocked so that it can end the process.
[[noreturn]] void endNow(int signo) {
    if (signo == SIGQUIT) {
        struct rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
    }
    setAction(signo, SIG_DFL);
    unblock(signo);
    ::raise(signo);
    _exit(128 + signo);
}

void onSignal(int signo) {
    const int savedErrno = errno;
    const Meaning meaning = meaningOf(signo);
    const bool ending = meaning == Meaning::Terminate || meaning == Meaning::Interrupt;
    if (recovering != 0) {
        // The unsaved text is being kept: nothing but SIGKILL cuts that short.
        if (meaning == Meaning::Terminate && pendingTerminate == 0)
            pendingTerminate = signo;
        errno = savedErrno;
        return;
    }
    // Asked again while a termination waits: the first one stands and the
    // editor still keeps every unsaved change before it ends. Ending at once
    // here would lose them; a person or a system that will not wait has
    // SIGKILL. A closed window's second hang-up lands here too.
    if (pendingTerminate != 0 && ending) {
        errno = savedErrno;
        return;
    }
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
    // Interrupted system calls are restarted: the main flow learns of a signal
    // from the wake-up pipe, never from EINTR.
    setAction(signo, onSignal, SA_RESTART);
}

}  // namespace

void Install(bool interactive) {
    interactiveInput = interactive;
    if (wakePipe[0] < 0)
        openWakePipe();

    setAction(SIGPIPE, SIG_IGN);
    // Past the file size limit a write fails ("file too large") instead of
    // ending the editor with the buffer lost.
    setAction(SIGXFSZ, SIG_IGN);

    for (int signo : caughtSignals)
        catchSignal(signo);
}

void CatchTerminalSignals(bool on) {
    for (int signo : terminalSignals) {
        if (on)
            catchSignal(signo);
        else
            setAction(signo, SIG_DFL);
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

bool InterruptPending() {
    return pendingInterrupt != 0;
}

void ClearInterrupt() {
    pendingInterrupt = 0;
}

Status CheckStop() {
    if (Terminating())
        return Fail(TerminatedError());
    if (InterruptPending())
        return Fail(InterruptedError());
    return {};
}

void BeginRecovery() {
    recovering = 1;
}

int TerminationSignal() {
    return pendingTerminate;
}

void Stop() {
    struct sigaction before {};
    setAction(SIGTSTP, SIG_DFL, 0, &before);
    unblock(SIGTSTP);
    ::raise(SIGTSTP);  // returns once the process is continued
    ::sigaction(SIGTSTP, &before, nullptr);
}

void Die(int signo) {
    endNow(signo);
}

}  // namespace signals
