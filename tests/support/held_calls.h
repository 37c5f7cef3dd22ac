// A call of the editor held on its way (tests/support/failing_calls, LINED_HOLD)
// until the test lets it go on, so that the test acts while the editor is in
// the middle of its work: another program puts a file at a name, a signal
// arrives. Every wait ends at the editor's word, never after a time (but for
// the limit a failing test gives up at).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/editor_process.h"

class HeldCalls {
public:
    // Holds each call of kind (open, write, fsync, fdatasync, link, rename, or
    // several of them separated by commas) on a path that starts with prefix;
    // the FIFOs it talks through are made in dir.
    HeldCalls(const std::string& dir, std::string kind, std::string prefix)
        : tell_(dir + "/held-told"), go_(dir + "/held-go"), kind_(std::move(kind)), prefix_(std::move(prefix)) {
        if (::mkfifo(tell_.c_str(), 0600) == 0 && ::mkfifo(go_.c_str(), 0600) == 0) {
            // Both ends of both kept open here: the editor's opens never wait,
            // its wait for a byte lasts until one is sent, and a wait here for
            // its word lasts until it comes.
            told_ = ::open(tell_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            goFd_ = ::open(go_.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    ~HeldCalls() {
        // An editor still held must not wait for ever.
        if (goFd_ >= 0)
            (void)!::write(goFd_, "x", 1);
        for (int fd : {told_, goFd_})
            if (fd >= 0)
                ::close(fd);
    }
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;

    bool Ready() const { return told_ >= 0 && goFd_ >= 0; }

    // The editor's environment: the library, and what it holds.
    std::function<void()> Setup() const {
        return [this] {
            ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
            ::setenv("LINED_HOLD", (kind_ + ":" + prefix_).c_str(), 1);
            ::setenv("LINED_HOLD_TELL", tell_.c_str(), 1);
            ::setenv("LINED_HOLD_GO", go_.c_str(), 1);
        };
    }

    // Waits until a call is held; what it is ("rename /path"), or an empty
    // text when none came within the patience of a test.
    std::string WaitForHeld() {
        auto deadline = std::chrono::steady_clock::now() + EditorProcess::kPatience;
        for (;;) {
            if (auto end = told_text_.find('\n'); end != std::string::npos) {
                std::string held = told_text_.substr(0, end);
                told_text_.erase(0, end + 1);
                return held;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
            pollfd wait{told_, POLLIN, 0};
            if (told_ < 0 || left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            auto got = ::read(told_, chunk, sizeof chunk);
            if (got > 0)
                told_text_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The held call goes on, and the next one of its kind is held.
    void Release() { (void)!::write(goFd_, "n", 1); }
    // The held call goes on, and nothing more is held.
    void ReleaseAll() { (void)!::write(goFd_, "x", 1); }

private:
    std::string tell_;
    std::string go_;
    std::string kind_;
    std::string prefix_;
    int told_ = -1;
    int goFd_ = -1;
    std::string told_text_;
};
