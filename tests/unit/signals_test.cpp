// What each caught signal means, and how it reaches a console waiting for input.
// Every case runs in a child process: the handlers and their flags belong to
// the whole process.
#include "base/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "cli/console.h"
#include "tests/support/child_process.h"

namespace {

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Signals, HangUpAndKillTerminateAndStayPending) {
    for (int signo : {SIGHUP, SIGTERM}) {
        int status = RunInChild([signo](int) {
            signals::Install(true);
            if (signals::Take())
                return 1;
            ::raise(signo);
            auto caught = signals::Take();
            if (!caught || caught->signo != signo || caught->meaning != signals::Meaning::Terminate)
                return 2;
            if (!signals::Terminating() || !signals::Take())
                return 3;  // a termination is never taken away
            return 0;
        }).status;
        EXPECT_EQ(exitCode(status), 0) << "signal " << signo;
    }
}

TEST(Signals, CtrlCInterruptsAtATerminalAndTerminatesAScript) {
    int status = RunInChild([](int) {
        signals::Install(true);
        ::raise(SIGINT);
        auto caught = signals::Take();
        if (!caught || caught->meaning != signals::Meaning::Interrupt)
            return 1;
        if (signals::Take() || signals::Terminating())
            return 2;  // an interrupt is taken once and ends nothing
        return 0;
    }).status;
    EXPECT_EQ(exitCode(status), 0);

    status = RunInChild([](int) {
        signals::Install(false);
        ::raise(SIGINT);
        auto caught = signals::Take();
        return caught && caught->meaning == signals::Meaning::Terminate ? 0 : 1;
    }).status;
    EXPECT_EQ(exitCode(status), 0);
}

TEST(Signals, CtrlZAndResizeAreCaughtOnlyWhileALineEditorAsksForThem) {
    int status = RunInChild([](int) {
        signals::Install(true);
        signals::CatchTerminalSignals(true);
        ::raise(SIGWINCH);
        ::raise(SIGTSTP);  // caught: the process goes on
        auto first = signals::Take();
        auto second = signals::Take();
        if (!first || first->meaning != signals::Meaning::Suspend)
            return 1;
        if (!second || second->meaning != signals::Meaning::Resize)
            return 2;
        if (signals::Take())
            return 3;
        signals::CatchTerminalSignals(false);
        ::raise(SIGWINCH);  // ignored by default again
        if (signals::Take())
            return 4;
        return 0;
    }).status;
    EXPECT_EQ(exitCode(status), 0);
}

TEST(Signals, StopStopsTheProcessUntilItIsContinued) {
    pid_t pid = StartChild([] {
        // A group of its own, with its parent outside it: a stop signal sent
        // to a group that has none (as a test runner may leave it) is dropped.
        ::setpgid(0, 0);
        signals::Install(true);
        signals::CatchTerminalSignals(true);
        signals::Stop();
        // Continued: Ctrl-Z is caught again, as it was before.
        ::raise(SIGTSTP);
        auto caught = signals::Take();
        return caught && caught->meaning == signals::Meaning::Suspend ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exitCode(status), 0);
}

TEST(Signals, AResizeDuringTerminationEndsNothing) {
    int status = RunInChild([](int) {
        signals::Install(true);
        signals::CatchTerminalSignals(true);
        ::raise(SIGTERM);
        ::raise(SIGWINCH);
        return signals::Terminating() ? 0 : 1;
    }).status;
    EXPECT_EQ(exitCode(status), 0);
}

// A termination always ends in the recovery: signals that follow the first,
// at once (a closed window's second hang-up) or long after it (someone who
// asks again), end nothing, and the first one stays the one the editor ends by.
TEST(Signals, FurtherSignalsDuringTerminationAreKeptInMindNeverObeyed) {
    struct Case {
        const char* what;
        bool interactive;
        int first;
        std::vector<int> then;
        bool afterASecond;  // the rule used to be kinder to signals within a second
    } cases[] = {
        {"a second hang-up at once", false, SIGHUP, {SIGHUP}, false},
        {"every kind, a second later", false, SIGHUP, {SIGTERM, SIGINT, SIGQUIT, SIGHUP}, true},
        {"Ctrl-C at a terminal, a second later", true, SIGTERM, {SIGINT, SIGINT}, true},
    };
    for (const auto& c : cases) {
        int status = RunInChild([&c](int) {
            signals::Install(c.interactive);
            ::raise(c.first);
            // Nothing is waited for here: the time itself is the case, since
            // a signal that came more than a second after the first used to
            // end the editor at once.
            if (c.afterASecond)
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            for (int signo : c.then)
                ::raise(signo);
            if (!signals::Terminating() || signals::TerminationSignal() != c.first)
                return 1;
            auto caught = signals::Take();
            if (!caught || caught->signo != c.first || caught->meaning != signals::Meaning::Terminate)
                return 2;
            if (signals::InterruptPending())
                return 3;  // a Ctrl-C after a termination stops nothing more
            return 0;
        }).status;
        EXPECT_EQ(exitCode(status), 0) << c.what << (WIFSIGNALED(status) ? ": ended by the signal" : "");
    }
}

TEST(Signals, DieEndsWithTheSignalsStatus) {
    int status = RunInChild([](int) -> int {
        signals::Install(false);
        signals::Die(SIGTERM);
    }).status;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Signals, TerminationCutsAWaitingReadShort) {
    int status = RunInChild([](int) {
        signals::Install(false);
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return 1;
        Console console(in[0], out[1], Terminals{}, StateFolder(Fail("no state folder")));
        // Half a line is waiting, and the writer never finishes it.
        if (::write(in[1], "show", 4) != 4)
            return 2;
        std::thread killer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(::getpid(), SIGTERM);
        });
        auto line = console.ReadCommand("");
        killer.join();
        if (line || line.error().kind != ErrorKind::Terminated)
            return 3;
        return 0;
    }).status;
    EXPECT_EQ(exitCode(status), 0);
}
