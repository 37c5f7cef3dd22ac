// Reading back what a test's subject wrote: a whole file, or a descriptor to
// its end. Plain system calls, not the editor's own reader, which some of the
// tests check.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Everything fd gives until its end; for a descriptor set non-blocking, until
// nothing more is waiting. A failed read ends it too: what came before it is
// what the caller compares.
inline std::string ReadToEnd(int fd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return text;
    }
}

// The whole content of the regular file at path. When there is none to read,
// a marker instead, "<open PATH: reason>" or "<PATH: not a regular file>",
// which no expected text holds: a comparison then fails and says why. What
// is not a regular file is not read, so a test cannot hang on a pipe.
inline std::string ReadBack(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "<open " + path + ": " + std::strerror(errno) + ">";
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return "<" + path + ": not a regular file>";
    }
    std::string text = ReadToEnd(fd);
    ::close(fd);
    return text;
}
