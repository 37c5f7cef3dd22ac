// Lines read as they come from a file descriptor, the prompt written before
// each: what a script piped into the editor sees, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "cli/line_reader.h"

class PlainReader : public LineReader {
public:
    // terminalInput: inFd is a terminal, where Ctrl-D is no end. Prompts go
    // through output, which is flushed whenever the reader is about to wait
    // for input it does not hold yet, and after a question: whoever feeds the
    // input may be waiting to read what the editor said first.
    PlainReader(int inFd, fileio::Output& output, bool terminalInput);

    // The prompt (if any), then the next line without its line end (every CR
    // and LF at its end removed). A final line without a line end is returned
    // before the end of input. Any other read failure is reported once, after
    // which the input counts as ended. Ctrl-C at a terminal (an interrupt) is
    // left to the terminal, which drops the typed line itself; at an answer it
    // fails with ErrorKind::Cancelled. When the input is a terminal, Ctrl-D is
    // no end: at a command line it is reported as the end of input and the
    // terminal is read again later, at an answer it fails with
    // ErrorKind::Terminated, and so does a terminal that has gone. A line too long
    // for the memory left fails with ErrorKind::OutOfMemory; the rest of it, up
    // to its line end, is skipped, and the next call returns the line after it.
    Result<std::string> ReadLine(std::string_view prompt, LineKind kind) override;

private:
    Result<std::string> readLine();
    // Drops input up to and including the next LF; false when the input ended
    // or a termination arrived first.
    bool skipRestOfLine();
    static constexpr std::size_t readChunk = 64 * 1024;

    // Reads more input into buffer_; false at end of input, after a failure, or
    // when a termination arrived.
    bool fill();
    // Waits until the input is readable; false when a termination arrived.
    bool waitForInput();

    int in_;
    fileio::Output& output_;
    bool terminalInput_;
    LineKind kind_ = LineKind::Command;  // of the line being read
    bool cancelled_ = false;
    bool ctrlD_ = false;  // a terminal's end of input: Ctrl-D, not the end
    std::string buffer_;
    std::size_t start_ = 0;  // first unread byte of buffer_
    bool ended_ = false;
    Error readError_;
    bool hasReadError_ = false;
    bool terminated_ = false;
    bool skipping_ = false;  // the rest of a line that did not fit is still to be dropped
};
