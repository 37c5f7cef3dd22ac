// A library that tests preload into the editor (LD_PRELOAD) to make one system
// call fail as a real system can, after everything before it went well:
//
//   LINED_FAIL_CALL=fsync:5      every fsync fails with errno 5 (EIO)
//
// for fsync, fdatasync, rename (renameat2 too), fallocate and readdir; and to hand out directory entries
// without their type, as some file systems do:
//
//   LINED_UNTYPED_ENTRIES=1
//
// And to tell a test of each fdatasync as it is made, as the path of the
// file synced, a line each, written to the file (a FIFO the test reads) at
//
//   LINED_TELL_SYNCS=/path/to/fifo
//
// To make the editor end as kill -9 would, at a chosen step of its work on
// files: every write, fsync, fdatasync, ftruncate, fallocate, link, rename
// (renameat2 too) and unlink on a file whose path starts with one of the prefixes (separated by
// colons) counts as a step, and at the given one the editor kills itself
// (SIGKILL) before the call, or, for a write, after half of its bytes (or
// as many eighths of them as LINED_KILL_EIGHTHS says):
//
//   LINED_KILL_AT=7 LINED_KILL_IN=/tmp/x/:/tmp/x.state/lined/saves
//
// with, when LINED_KILL_CALLS names some of those calls (separated by
// commas), only calls of those names counting as steps:
//
//   LINED_KILL_AT=1 LINED_KILL_CALLS=unlink LINED_KILL_IN=/tmp/x.state/lined/journals/
//
// And to stop the editor (SIGSTOP) just after it has taken a lock (flock) on
// a file whose path starts with a prefix, so that a test can look at what
// others do meanwhile:
//
//   LINED_STOP_AFTER_FLOCK_IN=/tmp/x.state/lined/
//
// And to make the file system refuse files without a name, as some do:
//
//   LINED_NO_UNNAMED_FILES=1     open with O_TMPFILE fails with EOPNOTSUPP
//
// And to hold a call until the test lets it go on, so that the test can act
// (put another file at a name, send a signal) while the editor is in the
// middle of its work:
//
//   LINED_HOLD=link,rename:/tmp/x/a.txt LINED_HOLD_TELL=/tmp/x/told LINED_HOLD_GO=/tmp/x/go
//
// Each call of those kinds (open, write, fsync, fdatasync, link, rename;
// linkat counts as link, renameat2 as rename) on a path that starts with the
// prefix (for link and rename the new name) first writes a line "CALL PATH" into the FIFO at
// LINED_HOLD_TELL, then waits for a byte from the FIFO at LINED_HOLD_GO: 'n'
// lets it go on and holds the next such call, anything else lets it go on and
// holds no more.
//
// Every other call goes to the system unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The errno that call must fail with, or 0 when it must not fail.
int failureFor(const char* call) {
    const char* wanted = std::getenv("LINED_FAIL_CALL");
    const std::size_t length = std::strlen(call);
    if (wanted == nullptr || std::strncmp(wanted, call, length) != 0 || wanted[length] != ':')
        return 0;
    return std::atoi(wanted + length + 1);
}

// The definition the system would have used: the next one after this library.
template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

template <class Entry>
Entry* untypedIfAsked(Entry* entry) {
    if (entry != nullptr && std::getenv("LINED_UNTYPED_ENTRIES") != nullptr)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

// Whether path starts with one of the colon-separated prefixes the variable holds.
bool prefixed(const char* path, const char* variable) {
    const char* prefixes = std::getenv(variable);
    if (prefixes == nullptr || path == nullptr)
        return false;
    for (const char* at = prefixes; *at != '\0';) {
        const char* end = std::strchr(at, ':');
        const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
        if (length > 0 && std::strncmp(path, at, length) == 0)
            return true;
        if (end == nullptr)
            break;
        at = end + 1;
    }
    return false;
}

// The path of the file open at fd, or an empty string; only calls that are
// safe in a signal handler, where the editor syncs its journals.
void pathOf(int fd, char (&path)[4096]) {
    char self[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned rest = static_cast<unsigned>(fd); count == 0 || rest > 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    std::size_t at = std::strlen(self);
    while (count > 0)
        self[at++] = digits[--count];
    self[at] = '\0';
    ssize_t length = ::readlink(self, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
}

// Whether calls of this name count as steps: LINED_KILL_CALLS names them,
// or is not set.
bool countedCall(const char* call) {
    const char* calls = std::getenv("LINED_KILL_CALLS");
    if (calls == nullptr)
        return true;
    const std::size_t length = std::strlen(call);
    for (const char* at = calls; (at = std::strstr(at, call)) != nullptr; at += length)
        if ((at == calls || at[-1] == ',') && (at[length] == '\0' || at[length] == ','))
            return true;
    return false;
}

// Whether this call on path is the step the editor must die at.
bool killHere(const char* call, const char* path) {
    static std::atomic<long> steps{0};
    const char* at = std::getenv("LINED_KILL_AT");
    if (at == nullptr || !countedCall(call) || !prefixed(path, "LINED_KILL_IN"))
        return false;
    return ++steps == std::atol(at);
}

bool killHereFd(const char* call, int fd) {
    if (std::getenv("LINED_KILL_AT") == nullptr)
        return false;
    char path[4096];
    pathOf(fd, path);
    return killHere(call, path);
}

void die() {
    ::raise(SIGKILL);
}

// Holds this call on path when LINED_HOLD asks, until the test says go. Raw
// system calls only: nothing here passes through this library again, and
// all of it is safe in a signal handler.
void holdIfAsked(const char* call, const char* path) {
    static std::atomic<bool> released{false};
    const char* asked = std::getenv("LINED_HOLD");
    if (asked == nullptr || path == nullptr || released)
        return;
    const char* prefix = std::strchr(asked, ':');
    if (prefix == nullptr)
        return;
    // The kinds before the colon, separated by commas.
    const std::size_t length = std::strlen(call);
    bool named = false;
    for (const char* kind = asked; kind < prefix && !named;) {
        const char* end = kind;
        while (end < prefix && *end != ',')
            ++end;
        named = static_cast<std::size_t>(end - kind) == length && std::strncmp(kind, call, length) == 0;
        kind = end + 1;
    }
    ++prefix;
    if (!named || std::strncmp(path, prefix, std::strlen(prefix)) != 0)
        return;
    const char* tell = std::getenv("LINED_HOLD_TELL");
    const char* go = std::getenv("LINED_HOLD_GO");
    if (tell == nullptr || go == nullptr)
        return;
    const int saved = errno;
    char line[4200];
    std::size_t at = 0;
    for (const char* part : {call, " ", path, "\n"})
        for (; *part != '\0' && at < sizeof line; ++part)
            line[at++] = *part;
    const auto told = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, tell, O_WRONLY | O_CLOEXEC));
    if (told >= 0) {
        (void)::syscall(SYS_write, told, line, at);
        ::syscall(SYS_close, told);
    }
    const auto waitFor = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, go, O_RDONLY | O_CLOEXEC));
    char byte = 0;
    while (waitFor >= 0 && ::syscall(SYS_read, waitFor, &byte, 1) < 0 && errno == EINTR) {
    }
    if (waitFor >= 0)
        ::syscall(SYS_close, waitFor);
    if (byte != 'n')
        released = true;
    errno = saved;
}

void holdIfAskedFd(const char* call, int fd) {
    if (std::getenv("LINED_HOLD") == nullptr)
        return;
    char path[4096];
    pathOf(fd, path);
    holdIfAsked(call, path);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    holdIfAskedFd("write", fd);
    if (killHereFd("write", fd)) {
        // Eighths of the bytes written before the kill: LINED_KILL_EIGHTHS,
        // half of them unless it says otherwise.
        const char* eighths = std::getenv("LINED_KILL_EIGHTHS");
        const std::size_t share = count / 8 * static_cast<std::size_t>(eighths != nullptr ? std::atoi(eighths) : 4);
        if (share > 0)
            (void)real(fd, data, share);
        die();
    }
    return real(fd, data, count);
}

int ftruncate(int fd, off_t length) {
    if (killHereFd("ftruncate", fd))
        die();
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    if (killHereFd("ftruncate", fd))
        die();
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return real(fd, length);
}

int link(const char* from, const char* to) noexcept {
    holdIfAsked("link", to);
    if (killHere("link", to))
        die();
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    holdIfAsked("link", to);
    if (killHere("link", to))
        die();
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) noexcept {
    if (killHere("unlink", path))
        die();
    static const auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

using Open = int (*)(const char*, int, ...);

// The mode open takes only when its flags ask for one.
static mode_t modeAsked(int flags, va_list rest) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(rest, int));
    return 0;
}

// open and open64 alike: unnamed files refused when the test says so, the
// rest passed on to the real call.
static int openAs(Open real, const char* path, int flags, mode_t mode) {
    holdIfAsked("open", path);
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("LINED_NO_UNNAMED_FILES") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = modeAsked(flags, rest);
    va_end(rest);
    static const auto real = next<Open>("open");
    return openAs(real, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = modeAsked(flags, rest);
    va_end(rest);
    static const auto real = next<Open>("open64");
    return openAs(real, path, flags, mode);
}

int fsync(int fd) {
    holdIfAskedFd("fsync", fd);
    if (killHereFd("fsync", fd))
        die();
    if (int failed = failureFor("fsync")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    holdIfAsked("rename", to);
    if (killHere("rename", to))
        die();
    if (int failed = failureFor("rename")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    holdIfAsked("rename", to);
    if (killHere("rename", to))
        die();
    if (int failed = failureFor("rename")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(fromDir, from, toDir, to, flags);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (killHereFd("fallocate", fd))
        die();
    if (int failed = failureFor("fallocate")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    if (killHereFd("fallocate", fd))
        die();
    if (int failed = failureFor("fallocate")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return real(fd, mode, offset, length);
}

int fdatasync(int fd) {
    holdIfAskedFd("fdatasync", fd);
    if (killHereFd("fdatasync", fd))
        die();
    if (int failed = failureFor("fdatasync")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    // The editor syncs from a signal handler: only calls that are safe there.
    if (const char* told = std::getenv("LINED_TELL_SYNCS")) {
        const int saved = errno;
        char self[32] = "/proc/self/fd/";
        char digits[12];
        int count = 0;
        for (unsigned rest = static_cast<unsigned>(fd); count == 0 || rest > 0; rest /= 10)
            digits[count++] = static_cast<char>('0' + rest % 10);
        std::size_t at = std::strlen(self);
        while (count > 0)
            self[at++] = digits[--count];
        self[at] = '\0';
        char synced[4096];
        ssize_t length = ::readlink(self, synced, sizeof synced - 1);
        int out = ::open(told, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (length > 0 && out >= 0) {
            synced[length++] = '\n';
            (void)!::write(out, synced, static_cast<std::size_t>(length));
        }
        if (out >= 0)
            ::close(out);
        errno = saved;
    }
    return result;
}

int flock(int fd, int operation) {
    static const auto real = next<int (*)(int, int)>("flock");
    const int result = real(fd, operation);
    if (result == 0 && (operation & LOCK_UN) == 0 && std::getenv("LINED_STOP_AFTER_FLOCK_IN") != nullptr) {
        char path[4096];
        pathOf(fd, path);
        if (prefixed(path, "LINED_STOP_AFTER_FLOCK_IN"))
            ::raise(SIGSTOP);
    }
    return result;
}

dirent* readdir(DIR* dir) {
    if (int failed = failureFor("readdir")) {
        errno = failed;
        return nullptr;
    }
    static const auto real = next<dirent* (*)(DIR*)>("readdir");
    return untypedIfAsked(real(dir));
}

dirent64* readdir64(DIR* dir) {
    if (int failed = failureFor("readdir")) {
        errno = failed;
        return nullptr;
    }
    static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
    return untypedIfAsked(real(dir));
}

}  // extern "C"
