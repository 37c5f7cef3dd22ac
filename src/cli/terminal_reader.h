// The line editor the console reads through when standard input and output are
// both terminals: cursor keys, word moves, history, Tab completion, and Ctrl-C,
// Ctrl-Z and window size changes handled without losing the editor's state.
// This is the one file that calls libedit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/line_reader.h"

struct editline;
struct historyW;

class TerminalReader : public LineReader {
public:
    // The open buffers' absolute paths, for completion.
    using BufferPaths = std::function<std::vector<std::string>()>;

    // A line editor over the terminal at inFd and outFd, or null when one cannot
    // be set up (then the plain reader serves). Sets the character type to
    // UTF-8 for the whole program: the terminal's characters are read and
    // measured as UTF-8, whatever the environment says.
    static std::unique_ptr<TerminalReader> Open(int inFd, int outFd, BufferPaths bufferPaths);
    ~TerminalReader() override;

    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Edits a line after the prompt until Enter. A non-empty command line goes
    // into the history. At a command line Ctrl-C drops the line and shows the
    // prompt again, and Ctrl-D on an empty line is the end of input (the
    // terminal goes on answering later questions). At an answer Ctrl-C fails
    // with ErrorKind::Cancelled, and Ctrl-D on an empty line with
    // ErrorKind::Terminated. A termination signal puts the terminal back as it
    // was and fails with ErrorKind::Terminated; so does a terminal that has
    // gone (hung up, closed), then and at every later call.
    Result<std::string> ReadLine(std::string_view prompt, LineKind kind) override;

private:
    TerminalReader(int inFd, int outFd, BufferPaths bufferPaths);

    // libedit's hooks; the reader is found through the editor's client data.
    static int getChar(editline* el, wchar_t* ch);
    static unsigned char complete(editline* el, int key);
    static wchar_t* prompt(editline* el);

    // Waits for the next character typed, or for a signal: 1 with a character,
    // 0 at end of input, -1 on a read failure or a termination.
    int nextChar(wchar_t* ch);
    // Handles the signals that arrived; false when a termination is among them.
    bool takeSignals();
    // Ctrl-Z: the terminal as it was, the editor stopped, and after fg the line redrawn.
    void suspend();
    unsigned char completeWord();

    int in_;
    int out_;
    BufferPaths bufferPaths_;
    std::string baseDir_;
    editline* el_ = nullptr;
    historyW* history_ = nullptr;
    std::wstring prompt_;
    std::wstring injected_;  // keys to hand libedit before reading the terminal again
    std::string pendingBytes_;  // the first bytes of a character not yet complete
    bool editing_ = false;  // inside el_wgets, with the terminal in libedit's mode
    bool interrupted_ = false;
    bool terminated_ = false;
    bool gone_ = false;  // the terminal hung up or closed: reads end or fail
};
