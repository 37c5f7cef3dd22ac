// Writing to a terminal, a pipe, a socket or a file: output that may have to
// wait for its reader, and may be given up when that reader never comes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fileio {

// What may end a wait for output that nobody takes; both are asked anew at
// every wait. Left empty, the output is waited for as long as it takes.
struct Cancellation {
    // True: give the rest of the output up.
    bool (*requested)() = nullptr;
    // A descriptor that becomes readable when requested() may have turned
    // true, so that a wait ends at once; -1 for none.
    int (*wakeFd)() = nullptr;
};

// Writes all of text to fd, retrying short writes; failures are ignored. A
// write that has to wait (a pipe nobody reads) is given up, and the rest of
// text dropped, once cancel is requested.
void WriteAll(int fd, std::string_view text, Cancellation cancel = {});

// The editor's output on one descriptor, whose kind is settled once, when it
// is made. A terminal is written at once, every text as it comes, so that a
// person sees each line when it is printed. Anything else (a pipe, a socket,
// a file) is read by a program, which sees the same bytes in the same order
// however they are cut into writes: the text is held in a buffer and written
// when Flush is called, and whenever the buffer would pass its size. Whoever
// is about to wait (for input, for an answer) or to end calls Flush first.
// Writes never fail (a reader that is gone loses the output) and, once the
// buffer is made, never allocate: a warning that memory ran out gets through.
class Output {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    Output(int fd, bool terminal, Cancellation cancel = {});
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(std::string_view text);
    void Flush();
    // The last words of an editor that is ending: what is held and text,
    // waited for at most timeout in all; what does not go out by then is dropped.
    void FlushWithin(std::string_view text, std::chrono::milliseconds timeout);

    bool IsTerminal() const { return terminal_; }

private:
    void writeNow(std::string_view text);

    int fd_;
    bool terminal_;
    // A pipe, socket or terminal, whose writes are waited for one piece at a
    // time so that the wait can be given up; a file or /dev/null never waits.
    bool mayWait_;
    Cancellation cancel_;
    std::string held_;
};

}  // namespace fileio
