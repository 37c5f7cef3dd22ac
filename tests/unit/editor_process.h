// The built editor run as a child process in a directory, with pipes for its
// standard input (kept open until closed) and output, for what only a whole
// process shows: signals, memory limits, several editors at once.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output.h"
#include "scratch_dir.h"

class EditorProcess {
public:
    // How long to wait for an answer of the editor: generous, since a
    // sanitizer build on busy cores is slow, and a test that passes only
    // checks what happened, never how fast.
    static constexpr std::chrono::seconds kPatience{LINED_TEST_PATIENCE_SECONDS};

    // setup runs in the child before the editor starts (e.g. to lower a limit).
    // The editor keeps its state in StateHomeFor(dir), unless setup says otherwise.
    explicit EditorProcess(const std::string& dir, const std::function<void()>& setup = {}) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (::chdir(dir.c_str()) != 0)
                _exit(126);
            ::setenv("XDG_STATE_HOME", StateHomeFor(dir).c_str(), 1);
            if (setup)
                setup();
            ::execl(LINED_BINARY, "lined", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~EditorProcess() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (out_ >= 0)
            ::close(out_);
    }
    EditorProcess(const EditorProcess&) = delete;
    EditorProcess& operator=(const EditorProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void Send(std::string_view text) { fileio::WriteAll(in_, text); }
    void CloseInput() {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
    }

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

    // Reads output until it holds what, or until the editor ends or kPatience passes.
    bool WaitFor(std::string_view what) {
        return WaitUntil([what](const std::string& output) { return output.find(what) != std::string::npos; });
    }

    // Reads output until done says the output so far is complete, or until the
    // editor ends or kPatience passes.
    bool WaitUntil(const std::function<bool(const std::string&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done(output_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return done(output_);
        }
        return true;
    }

    // Reads the rest of the output and waits for the end; the raw wait status,
    // or -1 when the editor did not end within kPatience (it is then killed).
    int Finish() {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            if (!readSome(static_cast<int>(left.count())))
                break;
        }
        return waitUntil(deadline);
    }

    // Waits for the end without reading any output (a reader that has gone
    // quiet); the raw wait status, or -1 when the editor did not end in time
    // (it is then killed).
    int WaitWithoutReading() { return waitUntil(std::chrono::steady_clock::now() + kPatience); }

    const std::string& Output() const { return output_; }

private:
    // The raw wait status, or -1 when the editor has not ended by deadline
    // (it is then killed).
    int waitUntil(std::chrono::steady_clock::time_point deadline) {
        int status = -1;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status = -1;
                break;
            }
            ::usleep(10000);
        }
        finished_ = true;
        return status;
    }

    // False once the output has ended or nothing came within timeoutMs.
    bool readSome(int timeoutMs) {
        pollfd wait{out_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) <= 0)
            return false;
        char chunk[65536];
        auto got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0)
            return got < 0 && errno == EAGAIN;
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool finished_ = false;
    std::string output_;
};
