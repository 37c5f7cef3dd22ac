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

// Writes text to fd, waiting for the output with poll so that the wait can be
// given up: stop() is asked before every wait and whenever wakeFd (when not
// -1) becomes readable. A pipe or a terminal gets pieces small enough never
// to block once poll says it takes output; anything else takes the rest in one
// write. pollMs bounds each wait (-1: none).
template <class Stop>
void writeOut(int fd, std::string_view text, const Stop& stop, int wakeFd, int pollMs) {
    struct stat info {};
    const bool mayWait = ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
                                                      S_ISCHR(info.st_mode));
    const bool isNull = S_ISCHR(info.st_mode) && ::isatty(fd) == 0;  // /dev/null and the like
    while (!text.empty()) {
        std::size_t piece = text.size();
        if (mayWait && !isNull) {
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

}  // namespace

void WriteAll(int fd, std::string_view text, Cancellation cancel) {
    const int wakeFd = cancel.wakeFd != nullptr ? cancel.wakeFd() : -1;
    writeOut(fd, text, [&cancel] { return cancel.requested != nullptr && cancel.requested(); }, wakeFd, -1);
}

void WriteAllWithin(int fd, std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    writeOut(fd, text, [&] { return left().count() <= 0; }, -1,
             static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
}

}  // namespace fileio
