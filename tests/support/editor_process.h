// The built editor run as a child process in a directory, the one way every
// test starts it: with standard streams that are pipes, files, or not there
// at all, as a script runs it; or on the far side of a pseudo-terminal, as a
// person at a terminal does, with what the terminal shows kept in a
// TerminalScreen. For what only a whole process shows: its arguments,
// signals, limits, several editors at once, keys and what they draw.
//
// Every editor started in one directory keeps its state in StateHomeFor(dir),
// unless the start names another state home. Every wait ends as soon as what
// it waits for has come; kPatience only bounds a wait that fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "base/output.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/terminal_screen.h"
#include "tests/support/write_file.h"

// What one of the editor's standard streams is, when it runs without a terminal.
struct EditorStream {
    enum class Kind { Pipe, Inherited, Descriptor, Closed };
    Kind kind = Kind::Pipe;
    int fd = -1;

    // A pipe whose other end the EditorProcess holds: Send writes into the
    // input; what comes out of the output and the errors is collected.
    static EditorStream Pipe() { return {Kind::Pipe}; }
    // The test process's own stream of that number.
    static EditorStream Inherited() { return {Kind::Inherited}; }
    // A descriptor of the test's, such as an open file, which the test closes.
    static EditorStream Descriptor(int fd) { return {Kind::Descriptor, fd}; }
    // None at all: the stream is closed when the editor starts.
    static EditorStream Closed() { return {Kind::Closed}; }
};

// The terminal an editor runs at: all three of its standard streams.
struct EditorTerminal {
    enum class Start {
        // The editor is the terminal's session leader.
        Directly,
        // Under a small job-control shell, so that Ctrl-Z really stops it:
        // the shell reports "[stopped: cooked]" (the terminal's mode while the
        // editor is stopped is the shell's: lines, echo and flow control) or
        // "[stopped: raw]", then continues it as fg does.
        AsAJob,
        // An interactive bash (no start-up files) with the prompt "$ ", into
        // which the test types the editor's command as a person does; the
        // shell is the terminal's session leader.
        InAShell,
        // In a session of its own that has no controlling terminal, with the
        // terminal as its standard streams: closing the terminal sends no
        // hang-up signal to anyone, and the editor learns of it only by reading.
        InASessionWithoutATerminal,
    };
    int rows = 24;
    int cols = 80;
    std::string term = "xterm-256color";
    Start start = Start::Directly;
};

// How the editor is started. The defaults are a script's: no arguments, pipes
// for standard input and output, the test's own standard error.
struct EditorStart {
    std::vector<std::string> arguments = {};
    EditorStream input = EditorStream::Pipe();
    EditorStream output = EditorStream::Pipe();
    EditorStream errors = EditorStream::Inherited();
    // Runs in the child before the editor starts (to lower a limit, say).
    std::function<void()> setup = {};
    // Where the editor keeps its state (XDG_STATE_HOME: its journals, its
    // history, and recovery files with no room beside their files);
    // StateHomeFor(dir) when empty, never the home of whoever runs the tests.
    std::string stateHome = {};
    // When set, the editor runs at this terminal instead of the streams above.
    std::optional<EditorTerminal> terminal = {};
};

class EditorProcess {
public:
    // How long to wait for an answer of the editor: generous, since a
    // sanitizer build on busy cores is slow, and a test that passes only
    // checks what happened, never how fast.
    static constexpr std::chrono::seconds kPatience{LINED_TEST_PATIENCE_SECONDS};

    explicit EditorProcess(const std::string& dir, const EditorStart& start = {}) {
        // Made before the fork: the child only calls what is safe there.
        const std::string stateHome = start.stateHome.empty() ? StateHomeFor(dir) : start.stateHome;
        std::vector<std::string> words{LINED_BINARY};
        words.insert(words.end(), start.arguments.begin(), start.arguments.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const Child child{dir, stateHome, start.setup, argv.data()};
        if (start.terminal)
            startAtATerminal(child, *start.terminal, HomeFor(dir));
        else
            startWithStreams(child, start);
        if (pid_ > 0)
            ended_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    ~EditorProcess() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_, ended_})
            closeIfOpen(fd);
    }
    EditorProcess(const EditorProcess&) = delete;
    EditorProcess& operator=(const EditorProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Lines into the input pipe, or keys typed at the terminal.
    void Send(std::string_view text) { fileio::WriteAll(in_, text); }
    // The end of the input pipe; at a terminal, the terminal closed as
    // closing its window does (the far side hangs up).
    void CloseInput() {
        if (terminal_)
            out_ = -1;
        closeIfOpen(in_);
    }
    // The editor's reader goes away: every write to its output fails from now on.
    void CloseOutput() { closeIfOpen(out_); }

    // Makes the output pipe hold one page at most, so that as soon as
    // anything is left unread the editor has to wait for its reader. Call it
    // before anything is sent.
    bool ShrinkOutputPipe() { return ::fcntl(out_, F_SETPIPE_SZ, 4096) >= 0; }

    // Waits, without reading, until output is waiting to be read: with the
    // pipe shrunk, the editor is then held up by a reader that has gone quiet.
    bool WaitForUnreadOutput() {
        pollfd wait{out_, POLLIN, 0};
        return ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
    }

    // Whether output is waiting to be read now, without waiting for any.
    bool OutputWaiting() const {
        pollfd now{out_, POLLIN, 0};
        return ::poll(&now, 1, 0) == 1;
    }

    // Reads output until what comes after the previous match (after the
    // start, for the first), and then takes it as the match. A failure tells
    // what came since the previous match.
    ::testing::AssertionResult WaitFor(std::string_view what) {
        std::size_t found = std::string::npos;
        WaitUntil([&](const std::string& output) {
            found = output.find(what, seen_);
            return found != std::string::npos;
        });
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "no \"" << what << "\" in what came after the previous match:\n"
                                                 << output_.substr(seen_);
        seen_ = found + what.size();
        return ::testing::AssertionSuccess();
    }

    // Reads output until done says the whole output so far is complete, or
    // until the editor ends or kPatience passes. It leaves the previous match
    // of WaitFor where it was.
    bool WaitUntil(const std::function<bool(const std::string&)>& done) {
        auto deadline = Clock::now() + kPatience;
        while (!done(output_)) {
            auto left = millisecondsUntil(deadline);
            if (left <= 0 || !readSome(left))
                return done(output_);
        }
        return true;
    }

    // Reads the rest of the output (and errors) and waits for the end; the raw
    // wait status, or -1 when the editor did not end within kPatience (it is
    // then killed).
    int Finish() {
        auto deadline = Clock::now() + kPatience;
        if (terminal_) {
            // A terminal may be held open by what the editor leaves behind
            // (the shell that started it): read until the editor has ended,
            // then what is left.
            while (out_ >= 0 && !hungUp_ && !reaped() && millisecondsUntil(deadline) > 0)
                readSome(millisecondsUntil(deadline), true);
            while (out_ >= 0 && !hungUp_ && readSome(0)) {
            }
        } else {
            for (int left; (left = millisecondsUntil(deadline)) > 0 && readSome(left);) {
            }
        }
        return waitUntil(deadline);
    }

    // Waits for the end without reading any output (a reader that has gone
    // quiet); the raw wait status, or -1 when the editor did not end in time
    // (it is then killed).
    int WaitWithoutReading() { return waitUntil(Clock::now() + kPatience); }

    // The editor has been waited for elsewhere.
    void Forget() { finished_ = true; }

    // What the editor wrote to its output (at a terminal, all it wrote).
    const std::string& Output() const { return output_; }
    // What the editor wrote to standard error, when that is a pipe.
    const std::string& Errors() const { return errors_; }

    // At a terminal: the terminal's own side, for its modes; and what it shows.
    int Terminal() const { return terminal_ ? out_ : -1; }
    const TerminalScreen& Screen() const { return *screen_; }

    // At a terminal: reads output until shows says the screen shows what it
    // should; a failure names what and pictures the screen.
    ::testing::AssertionResult WaitForScreen(const std::function<bool(const TerminalScreen&)>& shows,
                                             std::string_view what) {
        if (WaitUntil([&](const std::string&) { return shows(*screen_); }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the screen never showed " << what << ":\n" << screen_->Picture();
    }

    // At a terminal: until the cursor's row shows text (its marks composed,
    // no blanks at its end) with the cursor at column.
    ::testing::AssertionResult WaitForLine(std::string_view text, int column) {
        const std::string shown = TerminalScreen::Composed(text.substr(0, text.find_last_not_of(' ') + 1));
        return WaitForScreen(
            [&](const TerminalScreen& screen) {
                return screen.CursorText() == shown && screen.CursorColumn() == column;
            },
            "\"" + std::string(text) + "\" with the cursor at column " + std::to_string(column));
    }

    // At a terminal: the window resized to rows x cols, and the editor told.
    void Resize(int rows, int cols) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(cols);
        ::ioctl(out_, TIOCSWINSZ, &size);
        screen_->Resize(rows, cols);
        ::kill(pid_, SIGWINCH);
    }

private:
    using Clock = std::chrono::steady_clock;

    // What the child needs, made before the fork.
    struct Child {
        const std::string& dir;
        const std::string& stateHome;
        const std::function<void()>& setup;
        char* const* argv;
    };

    static int millisecondsUntil(Clock::time_point deadline) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    }

    static bool openPipe(const EditorStream& stream, int ends[2]) {
        return stream.kind != EditorStream::Kind::Pipe || ::pipe2(ends, O_CLOEXEC) == 0;
    }

    static void closeIfOpen(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // In the child, once its streams are in place: the directory, the
    // environment, and the editor.
    [[noreturn]] static void runEditor(const Child& child) {
        prepare(child);
        ::execv(LINED_BINARY, child.argv);
        ::_exit(127);
    }

    static void prepare(const Child& child) {
        if (::chdir(child.dir.c_str()) != 0)
            ::_exit(126);
        ::setenv("XDG_STATE_HOME", child.stateHome.c_str(), 1);
        if (child.setup)
            child.setup();
    }

    void startWithStreams(const Child& child, const EditorStart& start) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (!openPipe(start.input, in) || !openPipe(start.output, out) || !openPipe(start.errors, err)) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                closeIfOpen(fd);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            connect(start.input, in[0], STDIN_FILENO);
            connect(start.output, out[1], STDOUT_FILENO);
            connect(start.errors, err[1], STDERR_FILENO);
            runEditor(child);
        }
        for (int fd : {in[0], out[1], err[1]})
            closeIfOpen(fd);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        for (int fd : {out_, err_})
            if (fd >= 0)
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }

    // In the child: makes stream the standard stream target, pipeEnd being
    // the child's end of its pipe.
    static void connect(const EditorStream& stream, int pipeEnd, int target) {
        switch (stream.kind) {
        case EditorStream::Kind::Pipe:
            ::dup2(pipeEnd, target);
            break;
        case EditorStream::Kind::Inherited:
            break;
        case EditorStream::Kind::Descriptor:
            if (stream.fd == target)
                ::fcntl(target, F_SETFD, 0);  // kept across exec
            else
                ::dup2(stream.fd, target);
            break;
        case EditorStream::Kind::Closed:
            ::close(target);
            break;
        }
    }

    void startAtATerminal(const Child& child, const EditorTerminal& terminal, const std::string& home) {
        if (!makeHome(home))
            return;
        screen_ = std::make_unique<TerminalScreen>(terminal.rows, terminal.cols);
        terminal_ = true;
        winsize size{};
        size.ws_row = static_cast<unsigned short>(terminal.rows);
        size.ws_col = static_cast<unsigned short>(terminal.cols);
        int master = -1;
        if (terminal.start == EditorTerminal::Start::InASessionWithoutATerminal) {
            // The terminal is opened here, before the editor's new session
            // exists, so that the session never takes it as its controlling
            // terminal.
            int slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
                return;
            pid_ = ::fork();
            if (pid_ == 0) {
                if (::setsid() < 0)
                    ::_exit(127);
                for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                    ::dup2(slave, fd);
                ::close(slave);
                ::close(master);
                atATerminal(terminal, home);
                runEditor(child);
            }
            ::close(slave);
        } else {
            pid_ = ::forkpty(&master, nullptr, nullptr, &size);
            if (pid_ == 0) {
                atATerminal(terminal, home);
                if (terminal.start == EditorTerminal::Start::AsAJob) {
                    prepare(child);
                    ::_exit(runAsAJob(child.argv));
                }
                if (terminal.start == EditorTerminal::Start::InAShell) {
                    prepare(child);
                    ::setenv("PS1", "$ ", 1);
                    ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                runEditor(child);
            }
        }
        // Blocking, for the keys typed; it is read only once poll says so.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        in_ = out_ = master;
    }

    // HomeFor(dir), with line editor init files that would change the keys
    // (vi's keys, Tab as a plain character, Ctrl-A and Ctrl-E typing text)
    // were the editor to read them from HOME or from where INPUTRC points.
    static bool makeHome(const std::string& home) {
        ::mkdir(home.c_str(), 0700);
        return WriteFile(home + "/.inputrc", "set editing-mode vi\nTAB: self-insert\n\"\\C-a\": \"INPUTRC\"\n") &&
               WriteFile(home + "/inputrc", "\"\\C-a\": \"load x\"\n\"\\C-e\": \"INPUTRC\"\nTAB: self-insert\n");
    }

    // In the child at a terminal: an environment that must not decide the
    // editor's keys, its character type or the size of its window.
    static void atATerminal(const EditorTerminal& terminal, const std::string& home) {
        ::setenv("TERM", terminal.term.c_str(), 1);
        ::setenv("LC_ALL", "C", 1);
        ::setenv("LANG", "C", 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("INPUTRC", (home + "/inputrc").c_str(), 1);
        ::unsetenv("LINES");
        ::unsetenv("COLUMNS");
    }

    // The job-control shell's part: the editor in a process group of its
    // own, in the foreground; every stop reported and continued. Returns the
    // editor's exit status.
    static int runAsAJob(char* const* argv) {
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
                ::_exit(127);
            ::execv(LINED_BINARY, argv);
            ::_exit(127);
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

    // Whether the editor has ended (it is then waited for).
    bool reaped() {
        if (finished_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = status;
        finished_ = true;
        return true;
    }

    // The raw wait status, or -1 when the editor has not ended by deadline
    // (it is then killed). The wait is woken by the editor's end itself.
    int waitUntil(Clock::time_point deadline) {
        if (finished_)
            return status_;
        int status = -1;
        while (pid_ > 0) {
            pid_t ended = ::waitpid(pid_, &status, ended_ >= 0 ? WNOHANG : 0);
            if (ended == pid_)
                break;
            if (ended < 0 && errno != EINTR) {
                status = -1;
                break;
            }
            int left = millisecondsUntil(deadline);
            if (left <= 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status = -1;
                break;
            }
            pollfd wait{ended_, POLLIN, 0};
            ::poll(&wait, 1, left);
            status = -1;
        }
        finished_ = true;
        status_ = status;
        return status;
    }

    // Waits up to timeoutMs for output or errors (or, with orEnd, for the
    // editor's end) and reads what came; false once both have ended, or when
    // nothing came in time.
    bool readSome(int timeoutMs, bool orEnd = false) {
        pollfd waits[3];
        std::string* into[3];
        nfds_t count = 0;
        for (auto [fd, text] : {std::pair{hungUp_ ? -1 : out_, &output_}, std::pair{err_, &errors_}}) {
            if (fd >= 0) {
                waits[count] = {fd, POLLIN, 0};
                into[count++] = text;
            }
        }
        if (count == 0)
            return false;
        if (orEnd && ended_ >= 0)
            waits[count++] = {ended_, POLLIN, 0};
        int ready = ::poll(waits, count, timeoutMs);
        if (ready <= 0)
            return ready < 0 && errno == EINTR;
        for (nfds_t i = 0; i < count; ++i) {
            if (waits[i].revents == 0 || waits[i].fd == ended_)
                continue;
            char chunk[65536];
            auto got = ::read(waits[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, static_cast<std::size_t>(got));
                if (screen_ && waits[i].fd == out_)
                    screen_->Feed({chunk, static_cast<std::size_t>(got)});
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The end of a pipe; a terminal that nobody holds open any
                // more reads as an error, and stays open for its modes.
                if (terminal_)
                    hungUp_ = true;
                else
                    closeIfOpen(waits[i].fd == out_ ? out_ : err_);
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;  // at a terminal, the same descriptor as in_
    int err_ = -1;
    int ended_ = -1;  // readable once the editor has ended (a pidfd), when the system has them
    bool finished_ = false;
    int status_ = -1;
    bool terminal_ = false;
    bool hungUp_ = false;  // the terminal's far side is closed by all that held it
    std::unique_ptr<TerminalScreen> screen_;
    std::string output_;
    std::string errors_;
    std::size_t seen_ = 0;  // where the previous match of WaitFor ended
};

// Starts the editor in dir at a terminal, as a person starts it (its state in
// StateHomeFor(dir) unless stateHome says otherwise; setup runs in the child
// first), waits for its first prompt and kills it there: nothing it does at
// its end is in the way of what a test looks at next. Returns what it said
// before the prompt, with the terminal's line ends as LF.
inline std::string StartAtATerminal(const std::string& dir, const std::function<void()>& setup = {},
                                    const std::string& stateHome = {}) {
    std::string said;
    {
        EditorProcess editor(dir, {.setup = setup,
                                   .stateHome = stateHome,
                                   .terminal = EditorTerminal{.rows = 30, .cols = 200, .term = "xterm"}});
        if (!editor.Started())
            return "<not started>";
        editor.WaitFor("> ");
        said = editor.Output();
    }  // killed at its prompt
    // The prompt, and what the line editor sends the terminal before it.
    said.resize(std::min(said.find("> "), said.find('\033')));
    std::erase(said, '\r');
    return said;
}
