// The command loop, the eighteen command handlers and the parsers of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class Console;
class Manager;
class Workspace;

using Args = std::vector<std::string>;

// Splits a command line at blanks and tabs; double quotes group, and are never
// part of a token. Fails with "缺少匹配的引号".
Result<Args> tokenize(std::string_view line);

// A token and where it stands in the line: [begin, end) in bytes, its quotes included.
struct TokenSpan {
    std::string text;
    std::size_t begin = 0;
    std::size_t end = 0;
};
struct TokenSpans {
    std::vector<TokenSpan> tokens;
    bool quoteOpen = false;  // the line ends inside quotes; the last token runs to its end
};
// The tokens of tokenize with their places; a line that ends inside quotes is
// no failure here (a line being typed often does).
TokenSpans tokenizeSpans(std::string_view line);

// An optional sign and ASCII digits, fitting a signed 64-bit integer; nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text);

struct LineCol {
    std::int64_t line;
    std::int64_t col;
};
// "line:col". Fails with "位置参数无效: %s", "行号无效: %s" or "列号无效: %s".
Result<LineCol> parseLineCol(std::string_view token);

struct LineRange {
    std::int64_t start;  // 0 when left out
    std::int64_t end;    // 0 when left out
};
// "n", "start:end", "start:", ":end" or ":". Fails with "范围无效: %s",
// "起始行无效: %s" or "结束行无效: %s".
Result<LineRange> parseRange(std::string_view token);

// What a command's first argument names, as completion offers it.
enum class ArgumentKind {
    None,             // nothing, or nothing completion can know (text, positions)
    Path,             // a file or a directory
    Directory,        // a directory
    NewPath,          // a file that does not exist yet: directories to walk into
    OpenBuffer,       // an open buffer
    OpenBufferOrAll,  // an open buffer or the word "all"
};

// A command's name and what its arguments may be.
struct CommandSyntax {
    std::string_view name;
    ArgumentKind firstArgument = ArgumentKind::None;
    std::string_view secondArgumentWord;  // the one key word a second argument may be, if any
};

class Dispatcher {
public:
    Dispatcher(Workspace& ws, Console& console, Manager& logger);

    // Prompts, reads and executes lines until exit succeeds or the input ends.
    void Run();

    // Executes one line; true when it was a successful exit. A command that
    // runs out of memory fails with "内存不足" and changes nothing.
    Result<bool> execute(std::string_view raw);

    // The eighteen commands, in the order of the command list.
    static std::vector<CommandSyntax> Commands();

private:
    Result<bool> run(std::string_view raw);
    // Prints what a failed line says ("已中断" for a command that Ctrl-C
    // stopped, "错误: %v" otherwise) and ends the editor when it must; true
    // after a successful exit.
    bool report(const Result<bool>& exit);
    void publish(std::string cmd, std::string raw, std::string targetFile);
    // What a successful handler leaves behind for the command event.
    struct Outcome {
        std::string targetFile;
        bool exit = false;
    };
    using Handler = Result<Outcome> (Dispatcher::*)(const Args& args);
    struct CommandEntry {
        CommandSyntax syntax;
        Handler handler;
    };
    static std::span<const CommandEntry> commands();

    // --- File and buffer commands ---
    Result<Outcome> handleLoad(const Args& args);
    Result<Outcome> handleInit(const Args& args);
    Result<Outcome> handleEdit(const Args& args);
    Result<Outcome> handleClose(const Args& args);
    Result<Outcome> handleSave(const Args& args);
    Result<Outcome> handleEditorList(const Args& args);
    Result<Outcome> handleExitCommand(const Args& args);
    Status printEditors();
    Status handleExit();

    // --- Text editing commands ---
    Result<Outcome> handleAppend(const Args& args);
    Result<Outcome> handleInsert(const Args& args);
    Result<Outcome> handleDelete(const Args& args);
    Result<Outcome> handleReplace(const Args& args);
    Result<Outcome> handleShow(const Args& args);
    Result<Outcome> handleUndo(const Args& args);
    Result<Outcome> handleRedo(const Args& args);

    // --- Log and directory-tree commands ---
    Result<Outcome> handleLogOn(const Args& args);
    Result<Outcome> handleLogOff(const Args& args);
    Result<Outcome> handleLogShow(const Args& args);
    Result<Outcome> handleDirTree(const Args& args);
    Result<std::string> resolveFileArg(const Args& args);

    std::string activePath() const;
    // A path typed as an argument, read against the base directory.
    std::string absolute(std::string_view file) const;
    // A termination signal arrived: end the editor as the signal asks.
    [[noreturn]] void terminate();

    Workspace& ws_;
    Console& console_;
    Manager& logger_;
    // The buffers answered no in the exit procedure under way: a termination
    // during it keeps that answer and writes no recovery file for them.
    std::set<std::string> declined_;
};
