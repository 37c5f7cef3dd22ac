#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include "base/output.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/plain_reader.h"
#include "cli/terminal_reader.h"

// Output nobody reads is given up once the editor is told to end: a pipe that
// nobody drains must not keep it from keeping the unsaved text and ending.
Console::Console(int inFd, int outFd, Terminals terminals, const StateFolder& folder)
    : in_(inFd),
      inputIsTerminal_(terminals.input),
      outIsTerminal_(terminals.output),
      output_(outFd, terminals.output, {.requested = &signals::Terminating, .wakeFd = &signals::WakeFd}) {
    if (inputIsTerminal_ && outIsTerminal_)
        reader_ = TerminalReader::Open(inFd, outFd, output_, [this] {
                return TerminalReader::Places{baseDir_, bufferPaths_ ? bufferPaths_() : std::vector<std::string>()};
            },
            folder);
    lineEditor_ = reader_ != nullptr;
    if (!reader_)
        reader_ = std::make_unique<PlainReader>(inFd, output_, terminals.input);
}

Console::~Console() = default;

void Console::Flush() {
    output_.Flush();
}

Result<std::string> Console::ReadCommand(std::string_view prompt) {
    if (!prompt.empty())
        atLineStart_ = false;  // the reader writes the prompt, without a line end
    return read(prompt, LineKind::Command);
}

// Memory that runs out while a line is read is caught by the command loop's
// frame, around the reading of a command line as around a command and its
// questions: the line is lost and nothing else.
Result<std::string> Console::read(std::string_view prompt, LineKind kind) {
    auto line = reader_->ReadLine(shown(prompt), kind);
    if (lineEditor_)
        atLineStart_ = true;
    return line;
}

void Console::CompleteFrom(std::string baseDir, std::function<std::vector<std::string>()> bufferPaths) {
    baseDir_ = std::move(baseDir);
    bufferPaths_ = std::move(bufferPaths);
}

// The one place where output leaves the console.
void Console::write(std::string_view text) {
    if (outIsTerminal_)
        output_.Write(utf8::ShowControls(text));
    else
        output_.Write(text);
}

std::string Console::shown(std::string_view text) const {
    return outIsTerminal_ ? utf8::ShowControls(text) : std::string(text);
}

void Console::Print(std::string_view text) {
    write(text);
    if (!text.empty())
        atLineStart_ = text.back() == '\n';
}

void Console::Println(std::string_view text) {
    atLineStart_ = true;
    if (!outIsTerminal_) {
        // Into the buffer, which never allocates: a warning that memory ran
        // out gets through too.
        output_.Write(text);
        output_.Write("\n");
        return;
    }
    // At a terminal each line goes out in one write.
    const bool ranOut = RanOutOfMemory([&] {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        write(line);
    });
    // No room even for the line: it goes out in two writes that need none,
    // unless the terminal must be shown it otherwise.
    if (!ranOut || !utf8::ShowsAsItIs(text))
        return;
    output_.Write(text);
    output_.Write("\n");
}

Status Console::PrintLines(std::string_view text) {
    // Small enough that a terminal shows one piece in a moment.
    constexpr std::size_t piece = 64 * 1024;
    while (!text.empty()) {
        TRY(signals::CheckStop());
        std::size_t end = text.size();
        if (end > piece) {
            // At a line end where one is near, else inside the line, never
            // inside a character: a line of gigabytes stops as soon as a short one.
            auto lf = text.rfind('\n', piece - 1);
            end = lf != std::string_view::npos ? lf + 1 : utf8::WholeUnitsLength(text.substr(0, piece));
        }
        Print(text.substr(0, end));
        text.remove_prefix(end);
    }
    return {};
}

void Console::PrintlnAfterCtrlC(std::string_view text) {
    termios mode{};
    const tcflag_t shown = ISIG | ECHO | ECHOCTL;
    if (!atLineStart_ ||
        (inputIsTerminal_ && ::tcgetattr(in_, &mode) == 0 && (mode.c_lflag & shown) == shown))
        Print("\n");
    Println(text);
}

void Console::PrintLast(std::string_view text) {
    std::string lines = atLineStart_ || text.empty() ? std::string() : std::string("\n");
    lines.append(text);
    output_.FlushWithin(shown(lines), std::chrono::seconds(1));
    atLineStart_ = true;
}

Result<bool> Console::ConfirmSave(const std::string& path) {
    return AskYesNo(fmt::format("文件已修改，是否保存? (y/n) [{}]: ", path));
}

Result<bool> Console::ConfirmOverwrite(const std::string& path) {
    return AskYesNo(fmt::format("文件已被其他程序修改，是否覆盖? (y/n) [{}]: ", path));
}

Result<bool> Console::AskYesNo(std::string_view question) {
    for (;;) {
        atLineStart_ = false;
        TRY_ASSIGN(const auto answer, read(question, LineKind::Answer));
        auto word = utf8::Lower(utf8::TrimSpace(answer));
        if (word == "y" || word == "yes")
            return true;
        if (word == "n" || word == "no")
            return false;
        Println("请输入 y 或 n");
    }
}
