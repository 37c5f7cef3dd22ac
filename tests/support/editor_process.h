// The built editor run as a child process in a directory, for what only a
// whole process shows: its arguments, signals, memory and file size limits,
// several editors at once, standard streams that are pipes, files, or not
// there at all. (At a terminal it is tests/pty_terminal.h's Terminal.)
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output.h"
#include "tests/support/scratch_dir.h"

// What one of the editor's standard streams is.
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

// How the editor is started. The defaults are a script's: no arguments, pipes
// for standard input and output, the test's own standard error.
struct EditorStart {
    std::vector<std::string> arguments = {};
    EditorStream input = EditorStream::Pipe();
    EditorStream output = EditorStream::Pipe();
    EditorStream errors = EditorStream::Inherited();
    // Runs in the child before the editor starts (to lower a limit, say).
    std::function<void()> setup = {};
    // Where the editor keeps its state (XDG_STATE_HOME: its journals, and
    // recovery files with no room beside their files); StateHomeFor(dir)
    // when empty, never the home of whoever runs the tests.
    std::string stateHome = {};
};

class EditorProcess {
public:
    // How long to wait for an answer of the editor: generous, since a
    // sanitizer build on busy cores is slow, and a test that passes only
    // checks what happened, never how fast.
    static constexpr std::chrono::seconds kPatience{LINED_TEST_PATIENCE_SECONDS};

    explicit EditorProcess(const std::string& dir, const EditorStart& start = {}) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (!openPipe(start.input, in) || !openPipe(start.output, out) || !openPipe(start.errors, err)) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                closeIfOpen(fd);
            return;
        }
        // Made before the fork: the child only calls what is safe there.
        const std::string stateHome = start.stateHome.empty() ? StateHomeFor(dir) : start.stateHome;
        std::vector<char*> argv{const_cast<char*>("lined")};
        for (const auto& argument : start.arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            connect(start.input, in[0], STDIN_FILENO);
            connect(start.output, out[1], STDOUT_FILENO);
            connect(start.errors, err[1], STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
            if (start.setup)
                start.setup();
            ::execv(LINED_BINARY, argv.data());
            ::_exit(127);
        }
        for (int fd : {in[0], out[1], err[1]})
            closeIfOpen(fd);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        for (int fd : {out_, err_})
            if (fd >= 0)
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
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

    void Send(std::string_view text) { fileio::WriteAll(in_, text); }
    void CloseInput() { closeIfOpen(in_); }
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

    // Reads output until it holds what, or until the editor ends or kPatience passes.
    bool WaitFor(std::string_view what) {
        return WaitUntil([what](const std::string& output) { return output.find(what) != std::string::npos; });
    }

    // Reads output until done says the output so far is complete, or until the
    // editor ends or kPatience passes.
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
        for (int left; (left = millisecondsUntil(deadline)) > 0 && readSome(left);) {
        }
        return waitUntil(deadline);
    }

    // Waits for the end without reading any output (a reader that has gone
    // quiet); the raw wait status, or -1 when the editor did not end in time
    // (it is then killed).
    int WaitWithoutReading() { return waitUntil(Clock::now() + kPatience); }

    const std::string& Output() const { return output_; }
    // What the editor wrote to standard error, when that is a pipe.
    const std::string& Errors() const { return errors_; }

private:
    using Clock = std::chrono::steady_clock;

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

    // The raw wait status, or -1 when the editor has not ended by deadline
    // (it is then killed). The wait is woken by the editor's end itself.
    int waitUntil(Clock::time_point deadline) {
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
        return status;
    }

    // Waits up to timeoutMs for output or errors and reads what came; false
    // once both have ended, or when nothing came in time.
    bool readSome(int timeoutMs) {
        pollfd waits[2];
        std::string* into[2];
        nfds_t count = 0;
        for (auto [fd, text] : {std::pair{out_, &output_}, std::pair{err_, &errors_}}) {
            if (fd >= 0) {
                waits[count] = {fd, POLLIN, 0};
                into[count++] = text;
            }
        }
        if (count == 0)
            return false;
        int ready = ::poll(waits, count, timeoutMs);
        if (ready <= 0)
            return ready < 0 && errno == EINTR;
        for (nfds_t i = 0; i < count; ++i) {
            if (waits[i].revents == 0)
                continue;
            char chunk[65536];
            auto got = ::read(waits[i].fd, chunk, sizeof chunk);
            if (got > 0)
                into[i]->append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                closeIfOpen(waits[i].fd == out_ ? out_ : err_);
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int ended_ = -1;  // readable once the editor has ended (a pidfd), when the system has them
    bool finished_ = false;
    std::string output_;
    std::string errors_;
};
