// A library that tests preload into the editor (LD_PRELOAD) to make one system
// call fail as a real system can, after everything before it went well:
//
//   LINED_FAIL_CALL=fsync:5      every fsync fails with errno 5 (EIO)
//
// for fsync, fdatasync, rename, fallocate and readdir; and to hand out directory entries
// without their type, as some file systems do:
//
//   LINED_UNTYPED_ENTRIES=1
//
// And to tell a test of each fdatasync as it is made, as the path of the
// file synced, a line each, written to the file (a FIFO the test reads) at
//
//   LINED_TELL_SYNCS=/path/to/fifo
//
// Every other call goes to the system unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

extern "C" {

int fsync(int fd) {
    if (int failed = failureFor("fsync")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    if (int failed = failureFor("rename")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (int failed = failureFor("fallocate")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    if (int failed = failureFor("fallocate")) {
        errno = failed;
        return -1;
    }
    static const auto real = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return real(fd, mode, offset, length);
}

int fdatasync(int fd) {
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
