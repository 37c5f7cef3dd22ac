// Runs a piece of a test in a forked child, for what must not happen to the
// test process itself: a lower file size or memory limit, another user,
// signal handlers that belong to the whole process, a stop or a kill.
#pragma once

#include <functional>
#include <string>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output.h"
#include "tests/support/read_back.h"

// Forks a child that runs body and ends with the code body returns; its
// process id (-1 when there is no child). Wait for it with WaitForChild.
inline pid_t StartChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    return child;
}

// The raw wait status of the child once it has ended, or -1 when there is no
// such child.
inline int WaitForChild(pid_t child) {
    int status = 0;
    while (child > 0) {
        if (::waitpid(child, &status, 0) == child)
            return status;
        if (errno != EINTR)
            break;
    }
    return -1;
}

// What a child wrote to its report descriptor, and its raw wait status.
struct ChildEnd {
    std::string said;
    int status = -1;
};

// Runs body in a child, given the write end of a pipe to report on; the child
// ends with the code body returns. Everything reported is read before the
// child is waited for, so a long report never holds it up.
inline ChildEnd RunInChild(const std::function<int(int report)>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {"no pipe", -1};
    pid_t child = StartChild([&] {
        ::close(report[0]);
        return body(report[1]);
    });
    ::close(report[1]);
    ChildEnd end;
    if (child > 0)
        end.said = ReadToEnd(report[0]);
    ::close(report[0]);
    end.status = WaitForChild(child);
    return end;
}

// Runs body in a child and returns what it returned (empty for success), or
// what became of a child that ended another way.
inline std::string InChild(const std::function<std::string()>& body) {
    auto end = RunInChild([&](int report) {
        fileio::WriteAll(report, body());
        return 0;
    });
    if (WIFSIGNALED(end.status))
        return end.said + "<child ended by signal " + std::to_string(WTERMSIG(end.status)) + ">";
    return end.said;
}

// The unprivileged user the permission cases run as.
constexpr uid_t kNobody = 65534;

// In a child: becomes nobody; false when the system does not allow it.
inline bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// What a write past the file size limit does in the child.
enum class PastTheLimit {
    // It fails with EFBIG: SIGXFSZ is ignored, for code under test that does
    // not ignore it itself.
    Fails,
    // It raises SIGXFSZ, as the system leaves it: for the built editor, which
    // must ignore the signal itself (an ignored signal stays ignored across
    // exec, and would hide that it does not).
    RaisesTheSignal,
};

// In a child: files may not grow past bytes.
inline void LimitFileSize(rlim_t bytes, PastTheLimit past = PastTheLimit::Fails) {
    if (past == PastTheLimit::Fails)
        ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// In a child: the address space may not grow past bytes, so an allocation
// beyond it fails.
inline void LimitMemory(rlim_t bytes) {
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}
