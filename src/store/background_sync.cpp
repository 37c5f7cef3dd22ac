#include "store/background_sync.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace background_sync {

namespace {

// How often the timer ticks while something is unsynced, and how long
// something may stay unsynced while writes go on.
constexpr long kTickNanoseconds = 100'000'000;
constexpr std::int64_t kDeadlineNanoseconds = 1'000'000'000;

// State the handler reads and writes. The handler runs on the editor's one
// thread, in between two of its steps: busy says those steps are changing
// this state, and the handler then leaves it to the next tick.
volatile std::sig_atomic_t busy = 0;
volatile std::sig_atomic_t armed = 0;
volatile std::sig_atomic_t pendingDir = -1;
// Grown only while busy is set, so the handler never walks it mid-change.
std::vector<const char*> files;
std::atomic<std::uint64_t> writes{0};
std::uint64_t writesAtLastTick = 0;
timespec firstUnsynced{};
timer_t timer{};
bool started = false;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "read in a signal handler");

std::int64_t nanosecondsSince(const timespec& then) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec - then.tv_sec) * 1'000'000'000 + (now.tv_nsec - then.tv_nsec);
}

// Async-signal-safe, as the handler needs: timer_settime and fdatasync are.
void tick(bool on) {
    itimerspec spec{};
    if (on)
        spec.it_value = spec.it_interval = timespec{0, kTickNanoseconds};
    ::timer_settime(timer, 0, &spec, nullptr);
}

// A failed sync leaves the data with the kernel: only a power cut could
// still lose it, and there is nothing better to do about it here.
void syncAll() {
    for (const char* path : files) {
        if (path == nullptr)
            continue;
        // open and close are as safe here as fdatasync.
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        (void)::fdatasync(fd);
        ::close(fd);
    }
    if (pendingDir >= 0) {
        (void)::fsync(pendingDir);
        pendingDir = -1;
    }
}

void onTick(int) {
    if (busy != 0 || armed == 0)
        return;
    const int savedErrno = errno;
    const std::uint64_t now = writes.load(std::memory_order_relaxed);
    const bool quiet = now == writesAtLastTick;
    writesAtLastTick = now;
    if (quiet || nanosecondsSince(firstUnsynced) >= kDeadlineNanoseconds) {
        syncAll();
        armed = 0;
        tick(false);
    }
    errno = savedErrno;
}

// Marks the steps that change the handler's state.
struct Busy {
    Busy() {
        busy = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~Busy() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        busy = 0;
    }
};

}  // namespace

Status Start() {
    if (started)
        return {};
    const int signo = SIGRTMIN;
    struct sigaction action {};
    action.sa_handler = onTick;
    ::sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, nullptr) != 0)
        return FailOs("sigaction", "the sync timer's signal", errno);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signo;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return FailOs("timer_create", "the sync timer", errno);
    started = true;
    return {};
}

Status Watch(const char* path) {
    if (!started)
        return Fail("the sync timer is not started");
    Busy changing;
    for (const char*& slot : files) {
        if (slot == nullptr) {
            slot = path;
            return {};
        }
    }
    files.push_back(path);  // may throw std::bad_alloc, with nothing changed
    return {};
}

void Unwatch(const char* path) noexcept {
    bool any = false;
    {
        Busy changing;
        for (const char*& slot : files) {
            if (slot == path)
                slot = nullptr;
            any = any || slot != nullptr;
        }
        if (!any)
            armed = 0;
    }
    // Nothing left to sync: the timer stops ticking at once.
    if (!any && started)
        tick(false);
}

void UnwatchDir(int dirFd) noexcept {
    Busy changing;
    if (pendingDir == dirFd)
        pendingDir = -1;
}

void NameAdded(int dirFd) {
    Busy changing;
    pendingDir = dirFd;
}

void Written() noexcept {
    writes.store(writes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (armed != 0 || !started)
        return;
    {
        Busy changing;
        ::clock_gettime(CLOCK_MONOTONIC, &firstUnsynced);
        writesAtLastTick = writes.load(std::memory_order_relaxed);
        armed = 1;
    }
    tick(true);
}

void SyncNow() {
    Busy changing;
    syncAll();
}

}  // namespace background_sync
