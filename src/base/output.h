// Writing to a terminal, a pipe or a socket: output that may have to wait for
// its reader, and may be given up when that reader never comes.
#pragma once

#include <chrono>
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

// WriteAll for the last words of an editor that is ending: waits for the
// output at most timeout in all, then drops what is left.
void WriteAllWithin(int fd, std::string_view text, std::chrono::milliseconds timeout);

}  // namespace fileio
