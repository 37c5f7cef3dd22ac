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
int wakePipe[2] = {-1, -1};
bool interactiveInput = false;

constexpr std::array caughtSignals = {SIGHUP, SIGTERM, SIGINT};

Meaning meaningOf(int signo) {
    return signo == SIGINT && interactiveInput ? Meaning::Interrupt : Meaning::Terminate;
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
    if (pendingTerminate != 0)
        endNow(signo);  // asked twice: no more waiting for the clean-up
    if (meaningOf(signo) == Meaning::Terminate)
        pendingTerminate = signo;
    else
        pendingInterrupt = 1;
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

}  // namespace

void Install(bool interactive) {
    interactiveInput = interactive;
    if (wakePipe[0] < 0)
        openWakePipe();

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted: the main flow learns of a signal
    // from the wake-up pipe, never from EINTR.
    action.sa_flags = SA_RESTART;
    for (int signo : caughtSignals)
        ::sigaction(signo, &action, nullptr);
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
    return std::nullopt;
}

bool Terminating() {
    return pendingTerminate != 0;
}

void Die(int signo) {
    endNow(signo);
}

}  // namespace signals
