#include "cli/plain_reader.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "base/signals.h"

namespace {

// A line's end is its LF with every CR before it.
void dropCarriageReturns(std::string& line) {
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
}

}  // namespace

PlainReader::PlainReader(int inFd, fileio::Output& output, bool terminalInput)
    : in_(inFd), output_(output), terminalInput_(terminalInput) {}

bool PlainReader::fill() {
    if (ended_)
        return false;
    // Drop what has been read already, so that the buffer holds one line at most.
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t oldSize = buffer_.size();
    buffer_.resize(oldSize + readChunk);
    for (;;) {
        if (!waitForInput()) {
            buffer_.resize(oldSize);
            return false;
        }
        auto got = ::read(in_, buffer_.data() + oldSize, readChunk);
        if (got > 0) {
            buffer_.resize(oldSize + static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;  // waitForInput waits for more
        buffer_.resize(oldSize);
        if (terminalInput_) {
            // Ctrl-D, with the terminal still there to be read again; or a
            // terminal that hung up, which nobody can answer from any more.
            if (got == 0 && ::isatty(in_) == 1) {
                ctrlD_ = true;
                return false;
            }
            terminated_ = true;
            ended_ = true;
            return false;
        }
        ended_ = true;
        if (got < 0 && errno != EBADF) {
            // Reported once; retrying a broken input would only repeat the failure.
            readError_ = OsError("read", "standard input", errno);
            hasReadError_ = true;
        }
        return false;
    }
}

bool PlainReader::waitForInput() {
    pollfd waitFor[2] = {{in_, POLLIN, 0}, {signals::WakeFd(), POLLIN, 0}};
    // Input already there is read without a word said: a script's output
    // goes out in large pieces. Before a wait, all that was said goes out.
    if (!signals::Terminating() && ::poll(waitFor, 1, 0) == 1 && waitFor[0].revents != 0)
        return true;
    output_.Flush();
    for (;;) {
        if (signals::Terminating()) {
            terminated_ = true;
            return false;
        }
        waitFor[0].revents = waitFor[1].revents = 0;
        int ready = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR)
            return true;  // let the read itself report what is wrong
        if (waitFor[1].revents != 0) {
            // A termination is seen at the top of the loop. Ctrl-C at a
            // question cancels it.
            auto caught = signals::Take();
            if (caught && caught->meaning == signals::Meaning::Interrupt && kind_ == LineKind::Answer) {
                cancelled_ = true;
                return false;
            }
        }
        if (waitFor[0].revents != 0 && !signals::Terminating())
            return true;
    }
}

Result<std::string> PlainReader::ReadLine(std::string_view prompt, LineKind kind) {
    if (!prompt.empty())
        output_.Write(prompt);
    if (kind == LineKind::Answer)
        output_.Flush();  // a question is seen before it is answered
    kind_ = kind;
    Result<std::string> line;
    const bool ranOut = RanOutOfMemory([&] {
        if (skipping_ && skipRestOfLine())
            skipping_ = false;
        line = readLine();
    });
    if (!ranOut)
        return line;
    // The line goes: up to its line end when that has been read already,
    // otherwise all that was read of it now and the rest on the next call.
    auto lf = buffer_.find('\n', start_);
    if (lf == std::string::npos) {
        std::string().swap(buffer_);
        start_ = 0;
        skipping_ = true;
    } else {
        // Neither allocates: the front goes in place, and a copy that
        // cannot be had leaves the room as it is.
        buffer_.erase(0, lf + 1);
        start_ = 0;
        buffer_.shrink_to_fit();
    }
    return Fail(OutOfMemoryError());
}

bool PlainReader::skipRestOfLine() {
    for (;;) {
        auto lf = buffer_.find('\n', start_);
        if (lf != std::string::npos) {
            start_ = lf + 1;
            return true;
        }
        start_ = buffer_.size();
        if (!fill())
            return false;
    }
}

Result<std::string> PlainReader::readLine() {
    std::size_t searched = 0;  // bytes after start_ known to hold no LF
    for (;;) {
        auto lf = buffer_.find('\n', start_ + searched);
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(start_, lf - start_);
            start_ = lf + 1;
            dropCarriageReturns(line);
            return line;
        }
        searched = buffer_.size() - start_;
        if (!fill())
            break;
    }
    if (terminated_) {
        // A termination drops the half-read line; the rest of the input is left unread.
        terminated_ = ended_;
        return Fail(TerminatedError());
    }
    if (cancelled_) {
        cancelled_ = false;
        buffer_.clear();
        start_ = 0;
        output_.Write("\n");
        return Fail(CancelledError());
    }
    if (ctrlD_) {
        ctrlD_ = false;
        if (start_ < buffer_.size())
            return readLine();  // Ctrl-D after some text sends that text: wait for the rest
        output_.Write("\n");
        if (kind_ == LineKind::Answer)
            return Fail(TerminatedError());
        return Fail(EndOfInputError());
    }
    if (start_ < buffer_.size()) {
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        dropCarriageReturns(line);
        return line;
    }
    if (hasReadError_) {
        hasReadError_ = false;
        return Fail(readError_);
    }
    return Fail(EndOfInputError());
}
