// A long load caught in the middle: the editor, a child process, stopped
// (SIGSTOP) while it still holds open the file it loads, and what /proc tells
// of its reading. Tests signal it there, continue it, and see how much
// further the load went, whatever the speed of the machine.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace load_under_way {

// A file of size bytes that are all NUL, made in an instant: the system
// keeps no blocks for it, and reading it costs the copying alone.
inline bool MakeSparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool made = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return made;
}

// Whether pid holds file (an absolute path without links) open.
inline bool HoldsOpen(pid_t pid, const std::string& file) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        char target[4096];
        auto length = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == file) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The bytes pid has read so far, from files, pipes and terminals alike
// (rchar of /proc/PID/io), or -1 when that cannot be read.
inline long long BytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Waits until pid holds file open, then stops it and waits until it has
// stopped. True when it stopped with the file still open: the load had begun
// and not yet read the whole file. False when the file was not seen open
// within patience, or was closed again before the stop took hold (a machine
// faster than the file is large); pid may then be stopped as well.
inline bool StopWhileOpen(pid_t pid, const std::string& path, std::chrono::seconds patience) {
    const std::string file = std::filesystem::weakly_canonical(path).string();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!HoldsOpen(pid, file)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // a pause between two looks
    }
    int status = 0;
    if (::kill(pid, SIGSTOP) != 0 || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))
        return false;
    return HoldsOpen(pid, file);
}

}  // namespace load_under_way
