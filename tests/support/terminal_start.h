// A start of the built editor at a terminal, as a person starts it: what it
// says before its first prompt. (tests/pty_terminal.h drives a whole session
// at a terminal; this is only its first words, for tests that otherwise run
// the editor through pipes.)
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

// Starts the editor in dir on a pseudo-terminal (its state in
// StateHomeFor(dir) unless stateHome says otherwise; setup runs in the child
// first), waits for its first prompt and kills it there: nothing it does at
// its end is in the way of what a test looks at next. Returns what it said
// before the prompt, with the terminal's line ends as LF.
inline std::string StartAtATerminal(const std::string& dir, const std::function<void()>& setup = {},
                                    const std::string& stateHome = {}) {
    const std::string home = stateHome.empty() ? StateHomeFor(dir) : stateHome;
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 200;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return "<not started>";
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::setenv("XDG_STATE_HOME", home.c_str(), 1);
        ::setenv("TERM", "xterm", 1);
        ::setenv("LC_ALL", "C", 1);
        ::setenv("INPUTRC", "/dev/null", 1);
        if (setup)
            setup();
        ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LINED_TEST_PATIENCE_SECONDS);
    while (output.find("> ") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd wait{master, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        const auto got = ::read(master, chunk, sizeof chunk);
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    // The prompt, and what the line editor sends the terminal before it.
    output = output.substr(0, std::min(output.find("> "), output.find('\033')));
    std::string said;
    for (char c : output)
        if (c != '\r')
            said.push_back(c);
    return said;
}
