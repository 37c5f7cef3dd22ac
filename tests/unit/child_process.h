// Runs a piece of a test in a forked child, for what must not happen to the
// test process itself: a lower file size limit, another user, a kill.
#pragma once

#include <functional>
#include <string>

#include <cerrno>
#include <csignal>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output.h"

// Runs body in a child and returns what it returned (empty for success), or
// what became of a child that ended another way.
inline std::string InChild(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string said = body();
        fileio::WriteAll(report[1], said);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return said + "<child ended by signal " + std::to_string(WTERMSIG(status)) + ">";
    return said;
}

// The unprivileged user the permission cases run as.
constexpr uid_t kNobody = 65534;

// In a child: becomes nobody; false when the system does not allow it.
inline bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// In a child: file writes past bytes fail with EFBIG instead of killing it.
inline void LimitFileSize(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}
