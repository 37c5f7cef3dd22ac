/*
 * Carries out each editor command over the workspace, the active buffer and the command log, and
 * prints what it did. A handler parses its arguments, calls one operation, prints its message and
 * returns an Outcome naming the file it acted on. The dispatcher publishes that file unless the
 * outcome is an exit. When the operation fails, TRY returns before the handler's message is
 * printed. Show gathers numbered lines into large pieces before writing them.
 */
#include "cli/handlers.h"

#include <iterator>

#include <fmt/format.h>

#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "cli/exit_procedure.h"
#include "logging/manager.h"
#include "workspace/workspace.h"

CommandHandlers::CommandHandlers(Workspace& ws, Console& console, Manager& logger, ExitProcedure& exitProcedure)
    : ws_(ws), console_(console), logger_(logger), exitProcedure_(exitProcedure) {}

std::string CommandHandlers::absolute(std::string_view file) const {
    return path::Resolve(ws_.BaseDir(), file);
}

std::string CommandHandlers::activePath() const {
    auto editor = ws_.ActiveEditor();
    // With no active buffer the path is empty rather than a failure, so a command that has already
    // succeeded still returns its Outcome.
    return editor ? (*editor)->Path() : std::string();
}

// --- File and buffer commands ---

Result<Outcome> CommandHandlers::handleLoad(const Args& args) {
    TRY_ASSIGN(auto editor, ws_.Load(args[0]));

    sayRecoveryFiles(editor->Path());
    if (ws_.EditedElsewhere(editor->Path()))
        console_.Println(fmt::format("另一个编辑器正在修改此文件: {}", editor->Path()));
    console_.Println("已加载: " + editor->Path());
    return Outcome{.targetFile = editor->Path()};
}

// The file is loaded whatever happens here: memory that runs out costs only
// these lines, which a later load or start says instead.
void CommandHandlers::sayRecoveryFiles(const std::string& path) {
    (void)RanOutOfMemory([&] {
        const auto notices = ws_.RecoveryNoticesFor(path);
        if (notices.lines.empty())
            return;
        for (const auto& line : notices.lines)
            console_.Println(line);
        // The notices are flushed before Named records them, so a notice counts as said only once
        // it has been written out.
        console_.Flush();
        ws_.Named(notices);
    });
}

Result<Outcome> CommandHandlers::handleInit(const Args& args) {
    // The second word must equal withLogWord exactly, with no lowering as save's allWord gets; any
    // other second word means WithLog::No.
    auto withLog = args.size() >= 2 && args[1] == withLogWord ? WithLog::Yes : WithLog::No;
    TRY_ASSIGN(auto editor, ws_.Init(args[0], withLog));

    console_.Println("已创建缓冲区: " + editor->Path());
    return Outcome{.targetFile = editor->Path()};
}

Result<Outcome> CommandHandlers::handleEdit(const Args& args) {
    TRY(ws_.Edit(args[0]));

    console_.Println("已切换活动文件");
    return Outcome{.targetFile = activePath()};
}

Result<Outcome> CommandHandlers::handleClose(const Args& args) {
    std::string requesting = args.empty() ? std::string() : args[0];
    // The target is worked out before Close runs, because once the active buffer is closed
    // activePath could no longer give its path.
    std::string targetFile = requesting.empty() ? activePath() : absolute(requesting);
    TRY(ws_.Close(requesting));

    console_.Println("已关闭");
    return Outcome{.targetFile = std::move(targetFile)};
}

Result<Outcome> CommandHandlers::handleSave(const Args& args) {
    if (args.empty()) {
        // An empty name saves the active buffer, so the target is that buffer's path.
        TRY(ws_.Save(""));
        console_.Println("已保存当前文件");
        return Outcome{.targetFile = activePath()};
    }
    // The word is matched case-insensitively; saving all names no single file, so the Outcome
    // carries no target.
    if (utf8::Lower(args[0]) == allWord) {
        TRY(ws_.SaveAll());
        console_.Println("已保存全部文件");
        return Outcome{};
    }
    TRY(ws_.Save(args[0]));

    // The path is resolved only after the save succeeds, and the same resolved path is both
    // printed and published.
    std::string targetFile = absolute(args[0]);
    console_.Println("已保存: " + targetFile);
    return Outcome{.targetFile = std::move(targetFile)};
}

Result<Outcome> CommandHandlers::handleEditorList(const Args&) {
    TRY(printEditors());
    return Outcome{};
}

Status CommandHandlers::printEditors() {
    std::string listing;
    for (const auto& row : ws_.List()) {  // in path order
        listing += fmt::format("{} {}", row.Active ? "*" : " ", row.Name);
        if (row.Modified)
            listing += " [modified]";
        listing.push_back('\n');
    }
    return console_.PrintLines(listing);
}

Result<Outcome> CommandHandlers::handleExit(const Args&) {
    TRY(exitProcedure_.Run());
    // exit = true makes the dispatcher end its loop without publishing this command.
    return Outcome{.targetFile = {}, .exit = true};
}

// --- Text editing commands ---

namespace {

// The position and length that delete and replace start with.
struct Span {
    LineCol pos;
    std::int64_t length;
};

Result<Span> parseSpan(const std::string& posToken, const std::string& lengthToken) {
    // The position is parsed first, so a bad position is reported even when the length is bad too.
    // Neither value is range-checked here; the editor's operation checks them.
    TRY_ASSIGN(auto pos, parseLineCol(posToken));
    auto length = parseDecimal(lengthToken);
    if (!length)
        return Fail(fmt::format("长度无效: {}", lengthToken));
    return Span{pos, *length};
}

}  // namespace

Result<Outcome> CommandHandlers::handleAppend(const Args& args) {
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    editor->Append(args[0]);

    console_.Println("已追加");
    return Outcome{.targetFile = editor->Path()};
}

Result<Outcome> CommandHandlers::handleInsert(const Args& args) {
    TRY_ASSIGN(auto pos, parseLineCol(args[0]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Insert(pos.line, pos.col, args[1]));

    console_.Println("已插入");
    return Outcome{.targetFile = editor->Path()};
}

Result<Outcome> CommandHandlers::handleDelete(const Args& args) {
    TRY_ASSIGN(auto span, parseSpan(args[0], args[1]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Delete(span.pos.line, span.pos.col, span.length));

    console_.Println("已删除");
    return Outcome{.targetFile = editor->Path()};
}

Result<Outcome> CommandHandlers::handleReplace(const Args& args) {
    TRY_ASSIGN(auto span, parseSpan(args[0], args[1]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Replace(span.pos.line, span.pos.col, span.length, args[2]));

    console_.Println("已替换");
    return Outcome{.targetFile = editor->Path()};
}

Result<Outcome> CommandHandlers::handleShow(const Args& args) {
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    LineRange range{1, 0};
    if (!args.empty()) {
        TRY_ASSIGN(range, parseRange(args[0]));
        range.start = range.start == 0 ? 1 : range.start;
    }
    TRY(printNumberedLines(*editor, range.start, range.end));
    return Outcome{.targetFile = editor->Path()};
}

// Gathered into large pieces: a million lines must not cost a million writes,
// and a line of gigabytes is neither joined nor copied whole. Nothing is
// printed when the range fails: the editor checks it before the first line.
// A Ctrl-C or a termination stops the output after a piece (PrintLines).
Status CommandHandlers::printNumberedLines(const TextEditor& editor, std::int64_t start, std::int64_t end) {
    // Pieces are written out at 1 MiB (1 << 20 bytes). The extra 4096 reserved bytes hold a
    // line-number prefix and a held partial character without reallocating.
    constexpr std::size_t flushAt = 1 << 20;
    std::string out;
    out.reserve(flushAt + 4096);
    auto number = start;
    bool lineStarts = true;
    // The status starts as success. After the first failed write, later pieces are skipped and
    // that failure is returned once the walk ends.
    Status printed;
    // What is gathered goes out but for a character cut short at its end,
    // which waits for the rest of its bytes.
    auto flush = [&] {
        // Any incomplete UTF-8 character at the end stays in out. For example, two bytes of a
        // three-byte character wait and are printed with its last byte.
        const auto whole = utf8::WholeUnitsLength(out);
        printed = console_.PrintLines(std::string_view(out).substr(0, whole));
        out.erase(0, whole);
    };
    TRY(editor.ForEachLinePiece(start, end, [&](std::string_view piece, bool lastOfLine) {
        if (!printed)
            return;
        if (lineStarts)
            fmt::format_to(std::back_inserter(out), "{}: ", number++);
        lineStarts = lastOfLine;
        for (;;) {
            if (out.size() >= flushAt) {
                flush();
                if (!printed)
                    return;
            }
            if (piece.empty())
                break;
            // Only enough of a piece is taken to fill out to flushAt. A 3 MiB piece therefore goes
            // out in about three writes and is never copied whole.
            const auto taken = std::min(piece.size(), flushAt - out.size());
            out.append(piece.substr(0, taken));
            piece.remove_prefix(taken);
        }
        if (lastOfLine)
            out.push_back('\n');
    }));
    // A failed write is reported even when the editor's walk over the lines succeeded.
    TRY(printed);
    return console_.PrintLines(out);
}

Result<Outcome> CommandHandlers::handleUndo(const Args&) {
    TRY(ws_.Undo());

    console_.Println("已撤销");
    return Outcome{.targetFile = activePath()};
}

Result<Outcome> CommandHandlers::handleRedo(const Args&) {
    TRY(ws_.Redo());

    console_.Println("已重做");
    return Outcome{.targetFile = activePath()};
}

// --- Log and directory-tree commands ---

Result<std::string> CommandHandlers::resolveFileArg(const Args& args) {
    if (!args.empty())
        return absolute(args[0]);
    // Without an argument the command fails when no buffer is active.
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    return editor->Path();
}

Result<Outcome> CommandHandlers::handleLogOn(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY(logger_.Enable(fileArg));

    console_.Println("已开启日志");
    return Outcome{.targetFile = fileArg};
}

Result<Outcome> CommandHandlers::handleLogOff(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY(logger_.Disable(fileArg));

    console_.Println("已关闭日志");
    return Outcome{.targetFile = fileArg};
}

Result<Outcome> CommandHandlers::handleLogShow(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY_ASSIGN(auto content, logger_.Show(fileArg, signals::CheckStop));

    content.push_back('\n');
    TRY(console_.PrintLines(content));
    return Outcome{.targetFile = fileArg};
}

Result<Outcome> CommandHandlers::handleDirTree(const Args& args) {
    TRY_ASSIGN(auto tree, ws_.DirTree(args.empty() ? std::string_view() : std::string_view(args[0])));

    tree.push_back('\n');
    TRY(console_.PrintLines(tree));
    return Outcome{};
}
