// The editor started on the far side of a real pseudo-terminal, for tests
// that type keys into it as a person would and read what the terminal shows.
// Every wait has a generous time limit, so that a slow (sanitizer) build
// passes as well.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"

namespace pty_test {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(LINED_TEST_PATIENCE_SECONDS);

constexpr const char* left = "\033[D";
constexpr const char* up = "\033[A";

// How the editor is started on the terminal.
enum class Start {
    Directly,
    // Under a small job-control shell, so that Ctrl-Z really stops it: the
    // shell reports "[stopped: cooked]" (the terminal's mode while the editor
    // is stopped is the shell's: lines, echo and flow control) or
    // "[stopped: raw]", then continues it as fg does.
    AsAJob,
    // Typed into an interactive bash (no start-up files) at its prompt, as a
    // person does; the shell is the terminal's session leader.
    InAShell,
    // In a session of its own that has no controlling terminal, with the
    // terminal as its standard streams: closing the terminal sends no hang-up
    // signal to anyone, and the editor learns of it only by reading.
    InASessionWithoutATerminal,
};

// The editor running on the far side of a pseudo-terminal in dir.
class Terminal {
public:
    explicit Terminal(const fs::path& dir, Start start = Start::Directly) {
        winsize size{};
        size.ws_row = 30;
        size.ws_col = 100;
        if (start == Start::InASessionWithoutATerminal) {
            startOutsideItsSession(dir, size);
            return;
        }
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            prepareChild(dir);
            if (start == Start::AsAJob)
                _exit(runAsAJob());
            if (start == Start::InAShell) {
                ::setenv("PS1", "$ ", 1);
                ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
                _exit(127);
            }
            ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        Close();
    }

    // The process has been waited for elsewhere.
    void Forget() { ended_ = true; }

    // Closes the terminal as closing its window does: the far side hangs up.
    void Close() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    bool Started() const { return pid_ > 0; }

    void Type(std::string_view keys) {
        while (!keys.empty()) {
            auto wrote = ::write(master_, keys.data(), keys.size());
            if (wrote <= 0)
                return;
            keys.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

    // Waits until text appears in the output after the previous match; the
    // output seen so far is in the failure message.
    ::testing::AssertionResult WaitFor(const std::string& text) {
        auto deadline = Clock::now() + patience;
        for (;;) {
            auto found = output_.find(text, seen_);
            if (found != std::string::npos) {
                seen_ = found + text.size();
                return ::testing::AssertionSuccess();
            }
            if (Clock::now() > deadline || !readMore(deadline))
                return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << output_.substr(seen_);
        }
    }

    // Waits for the editor to end; its wait status, or -1 after the time limit.
    int WaitForEnd() {
        auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return status;
            }
            readMore(Clock::now() + std::chrono::milliseconds(100));
        }
        return -1;
    }

    const std::string& Output() const { return output_; }
    int Master() const { return master_; }
    pid_t Pid() const { return pid_; }

private:
    // In the child, before it runs anything: the scratch directory, and an
    // environment that must not decide the editor's keys or character type.
    static void prepareChild(const fs::path& dir) {
        if (::chdir(dir.c_str()) != 0)
            _exit(127);
        // The editor must not take its character type from the
        // environment, nor read a configuration file from HOME, nor keep its
        // journals in the state folder of whoever runs the tests.
        ::setenv("TERM", "xterm", 1);
        ::setenv("LC_ALL", "C", 1);
        ::setenv("LANG", "C", 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "home" / ".local" / "state").c_str(), 1);
        ::setenv("INPUTRC", (dir / "home" / "inputrc").c_str(), 1);
    }

    // The terminal is opened here, before the editor's new session exists,
    // so that the session never takes it as its controlling terminal.
    void startOutsideItsSession(const fs::path& dir, const winsize& size) {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setsid() < 0)
                _exit(127);
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(slave, fd);
            ::close(slave);
            ::close(master_);
            prepareChild(dir);
            ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(slave);
    }

    // The shell's part: the editor in a process group of its own, in the
    // foreground; every stop reported and continued. Returns the editor's
    // exit status.
    static int runAsAJob() {
        ::signal(SIGTTOU, SIG_IGN);  // taking the terminal back from the background
        int go[2];
        if (::pipe(go) != 0)
            return 127;
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_DFL);
            char byte;
            ::close(go[1]);
            if (::read(go[0], &byte, 1) != 1)  // until it has the terminal
                _exit(127);
            ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(STDIN_FILENO, job);
        (void)!::write(go[1], "g", 1);
        for (;;) {
            int status = 0;
            if (::waitpid(job, &status, WUNTRACED) != job)
                return 127;
            if (!WIFSTOPPED(status))
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
            termios mode{};
            ::tcgetattr(STDIN_FILENO, &mode);
            bool cooked = (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) && (mode.c_iflag & IXON) != 0;
            std::string report = cooked ? "[stopped: cooked]\n" : "[stopped: raw]\n";
            (void)!::write(STDOUT_FILENO, report.data(), report.size());
            ::tcsetpgrp(STDIN_FILENO, job);
            ::kill(-job, SIGCONT);
        }
    }

    // Reads what the editor wrote; false once the terminal is closed.
    bool readMore(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{master_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return true;
        char chunk[4096];
        auto got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string output_;
    std::size_t seen_ = 0;
};

// A scratch directory for each test, with a file to edit and a HOME holding
// line editor init files that would break the keys, were they read.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        fs::create_directory(dir_ / "home");
        // Would turn the keys to vi's and Tab into a plain character, if read
        // from HOME or from where INPUTRC points.
        std::ofstream(dir_ / "home" / ".inputrc") << "set editing-mode vi\nTAB: self-insert\n";
        std::ofstream(dir_ / "home" / "inputrc") << "\"\\C-a\": \"load x\"\nTAB: self-insert\n";
        std::ofstream(dir_ / "my notes.txt") << "old";
    }
    ScratchDir scratch_;
    fs::path dir_ = scratch_.Path();
};

}  // namespace pty_test
