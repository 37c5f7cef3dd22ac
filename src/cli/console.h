// The console: command lines and save answers from standard input, all output to
// standard output. When both are terminals the lines are read through a line
// editor; otherwise input and output are exactly the bytes a script sends and
// expects. Output to a terminal goes out line by line as it comes, and shows
// control characters instead of sending them (text from a file must not
// recolour the terminal or move its cursor). Output to anything else is every
// byte as it is, gathered into large writes (fileio::Output) and written
// before the editor waits for input, asks a question, or ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "cli/line_reader.h"
#include "workspace/save_decider.h"

class Console : public SaveDecider {
public:
    // Picks the reader once: the line editor when terminals says inFd and
    // outFd are both terminals, the plain reader otherwise.
    Console(int inFd, int outFd, Terminals terminals);
    ~Console() override;

    // True when the input is a terminal: its end of input (Ctrl-D) is a key,
    // after which the person is still there to answer.
    bool InputIsTerminal() const { return inputIsTerminal_; }
    // True when the input and the output are both terminals: a person is
    // there to read what is said.
    bool AtATerminal() const { return inputIsTerminal_ && outIsTerminal_; }

    // Shows the prompt and reads a command line (see LineReader::ReadLine). At
    // a terminal the line can be edited, completed, and recalled later.
    Result<std::string> ReadCommand(std::string_view prompt);

    // Write the text, or the text and one LF; failures to write are ignored.
    // At a terminal, control characters are shown (utf8::ShowControls).
    void Print(std::string_view text);
    void Println(std::string_view text);
    // Print for a long listing that Ctrl-C or a termination may stop: the
    // text goes out in pieces that end at line ends, or inside a long line at
    // a character's end, and between two it asks signals::CheckStop, failing
    // with its error (ErrorKind::Interrupted, Terminated). The bytes are Print's.
    Status PrintLines(std::string_view text);
    // Println for the words after a Ctrl-C typed during a command: where the
    // terminal has shown the key as ^C, or output stopped inside a line, they
    // start on a line of their own.
    void PrintlnAfterCtrlC(std::string_view text);
    // For the last words before the editor ends, when nobody may read them any
    // more: what is held and the text, on a line of its own, are written as far
    // as the output takes them within a second; failures are ignored.
    void PrintLast(std::string_view text);
    // Writes what is held for a pipe or a file: before the editor ends.
    void Flush();

    // Asks "文件已修改，是否保存? (y/n) [{}]: " until the answer is y, yes, n or no.
    Result<bool> ConfirmSave(const std::string& path) override;
    // Asks "文件已被其他程序修改，是否覆盖? (y/n) [{}]: " the same way.
    Result<bool> ConfirmOverwrite(const std::string& path) override;

    // Writes the question and reads answers until one is y, yes, n or no (any
    // letter case, blanks around it), saying "请输入 y 或 n" after any other.
    Result<bool> AskYesNo(std::string_view question);

    // What completion reads names against (the base directory) and where it
    // finds the open buffers' absolute paths. Set once the workspace exists,
    // which is built after the console.
    void CompleteFrom(std::string baseDir, std::function<std::vector<std::string>()> bufferPaths);

private:
    Result<std::string> read(std::string_view prompt, LineKind kind);
    void write(std::string_view text);
    // The text as it goes out: shown (utf8::ShowControls) at a terminal.
    std::string shown(std::string_view text) const;

    int in_;
    bool inputIsTerminal_;
    bool outIsTerminal_;
    fileio::Output output_;
    bool lineEditor_ = false;  // the reader echoes the line end: the next output starts a line
    std::string baseDir_;
    std::function<std::vector<std::string>()> bufferPaths_;
    std::unique_ptr<LineReader> reader_;
    bool atLineStart_ = true;  // the last byte written was a LF, or nothing was
};
