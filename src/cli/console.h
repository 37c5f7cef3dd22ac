// The console: command lines and save answers from standard input, all output to
// standard output, written as it comes so that nothing waits behind a prompt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/workspace.h"

class Console : public SaveDecider {
public:
    Console(int inFd, int outFd);

    // The next line without its line end (every CR and LF at its end removed).
    // End of input fails with ErrorKind::EndOfInput; a final line without a line
    // end is returned first. Any other read failure is reported once, after which
    // the input counts as ended. A termination signal (see base/signals.h) cuts
    // the wait short with ErrorKind::Terminated.
    Result<std::string> ReadLine();

    // Write the text, or the text and one LF; failures to write are ignored.
    void Print(std::string_view text);
    void Println(std::string_view text);

    // Asks "文件已修改，是否保存? (y/n) [%s]: " until the answer is y, yes, n or no.
    Result<bool> ConfirmSave(const std::string& path) override;

private:
    static constexpr std::size_t readChunk = 64 * 1024;

    // Reads more input into buffer_; false at end of input, after a failure, or
    // when a termination arrived.
    bool fill();
    // Waits until the input is readable; false when a termination arrived.
    bool waitForInput();

    int in_;
    int out_;
    std::string buffer_;
    std::size_t start_ = 0;  // first unread byte of buffer_
    bool ended_ = false;
    Error readError_;
    bool hasReadError_ = false;
    bool terminated_ = false;
};
