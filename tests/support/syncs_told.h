// Where the library preloaded into the editor (tests/support/failing_calls)
// tells of every fdatasync it makes: a FIFO, read as the test waits for one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/editor_process.h"

class SyncsTold {
public:
    explicit SyncsTold(const std::string& fifo) : fifo_(fifo) {
        if (::mkfifo(fifo.c_str(), 0600) == 0)
            fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~SyncsTold() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The editor's environment: the library, and where it tells.
    std::function<void()> Setup() const {
        return [fifo = fifo_] {
            ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
            ::setenv("LINED_TELL_SYNCS", fifo.c_str(), 1);
        };
    }

    // Forgets the syncs told so far.
    void Forget() {
        told_.clear();
        char chunk[4096];
        while (fd_ >= 0 && ::read(fd_, chunk, sizeof chunk) > 0) {
        }
    }

    // Waits until a synced file's path starts with prefix.
    bool WaitForSyncIn(const std::string& prefix) {
        auto deadline = std::chrono::steady_clock::now() + EditorProcess::kPatience;
        for (;;) {
            if (takeSyncIn(prefix))
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return false;
            readSome();
        }
    }

    // Whether a sync of a file whose path starts with prefix has been told
    // already, without waiting for one: for a test that knows the editor
    // has done what it does before a sync, or not at all (it has stopped).
    bool SyncedIn(const std::string& prefix) {
        while (readSome()) {
        }
        return takeSyncIn(prefix);
    }

private:
    // Takes the syncs told up to the first in prefix; whether there is one.
    bool takeSyncIn(const std::string& prefix) {
        for (auto end = told_.find('\n'); end != std::string::npos; end = told_.find('\n')) {
            const bool match = told_.starts_with(prefix);
            told_.erase(0, end + 1);
            if (match)
                return true;
        }
        return false;
    }

    // Reads what the FIFO holds now; false when it held nothing.
    bool readSome() {
        char chunk[4096];
        auto got = fd_ < 0 ? -1 : ::read(fd_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        told_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    std::string fifo_;
    int fd_ = -1;
    std::string told_;
};

