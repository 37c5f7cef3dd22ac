#include "base/output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

namespace {

// Whether writes to fd may have to wait for a reader: a pipe, a socket or a
// terminal. /dev/null and the other character devices never make one wait.
bool mayWaitFor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    if (S_ISCHR(info.st_mode))
        return ::isatty(fd) == 1;
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

// Writes text to fd, waiting for the output with poll when mayWait, so that
// the wait can be given up: stop() is asked before every wait and whenever
// wakeFd (when not -1) becomes readable. Pieces are small enough never to
// block once poll says the output takes them; what never waits takes the
// rest in one write. pollMs bounds each wait (-1: none).
template <class Stop>
void writeOut(int fd, bool mayWait, std::string_view text, const Stop& stop, int wakeFd, int pollMs) {
    while (!text.empty()) {
        std::size_t piece = text.size();
        if (mayWait) {
            if (stop())
                return;
            pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const nfds_t count = wakeFd >= 0 ? 2 : 1;
            const int ready = ::poll(waits, count, pollMs);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0 || (waits[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
                // A wake-up that asks for no end stays unread for its taker:
                // wait on the output alone for a while.
                if (count == 2 && (waits[1].revents & POLLIN) != 0 && !stop()) {
                    pollfd out{fd, POLLOUT, 0};
                    (void)::poll(&out, 1, std::min(pollMs < 0 ? 100 : pollMs, 100));
                }
                continue;
            }
            piece = std::min<std::size_t>(piece, PIPE_BUF);
        }
        auto written = ::write(fd, text.data(), piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void writeCancellable(int fd, bool mayWait, std::string_view text, const Cancellation& cancel) {
    const int wakeFd = cancel.wakeFd != nullptr ? cancel.wakeFd() : -1;
    writeOut(fd, mayWait, text, [&cancel] { return cancel.requested != nullptr && cancel.requested(); }, wakeFd,
             -1);
}

}  // namespace

void WriteAll(int fd, std::string_view text, Cancellation cancel) {
    writeCancellable(fd, mayWaitFor(fd), text, cancel);
}

Output::Output(int fd, bool terminal, Cancellation cancel)
    : fd_(fd), terminal_(terminal), mayWait_(mayWaitFor(fd)), cancel_(cancel) {
    if (!terminal_)
        held_.reserve(kBufferSize);
}

Output::~Output() {
    Flush();
}

void Output::writeNow(std::string_view text) {
    writeCancellable(fd_, mayWait_, text, cancel_);
}

void Output::Write(std::string_view text) {
    if (terminal_) {
        writeNow(text);
        return;
    }
    // Within the room reserved when the output was made: no allocation.
    if (held_.size() + text.size() > kBufferSize)
        Flush();
    if (text.size() >= kBufferSize) {
        writeNow(text);  // as large as the buffer: no use copying it
        return;
    }
    held_.append(text);
}

void Output::Flush() {
    if (held_.empty())
        return;
    writeNow(held_);
    held_.clear();
}

void Output::FlushWithin(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    const int pollMs = static_cast<int>(std::max<std::int64_t>(timeout.count(), 1));
    for (std::string_view part : {std::string_view(held_), text})
        writeOut(fd_, mayWait_, part, [&] { return left().count() <= 0; }, -1, pollMs);
    held_.clear();
}

}  // namespace fileio
