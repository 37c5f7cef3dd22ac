#include "cli/dispatcher.h"

#include <charconv>
#include <csignal>
#include <iterator>
#include <new>

#include <unistd.h>

#include <fmt/format.h>

#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "logging/manager.h"
#include "workspace/workspace.h"

// --- Tokenizer and argument parsers ---

TokenSpans tokenizeSpans(std::string_view line) {
    TokenSpans spans;
    TokenSpan token;
    bool inToken = false;
    bool inQuotes = false;
    bool tokenReady = false;  // an empty pair of quotes stands as a token of its own
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if ((c == ' ' || c == '\t') && !inQuotes) {
            if (!token.text.empty() || tokenReady) {
                token.end = i;
                spans.tokens.push_back(std::move(token));
                token = TokenSpan();
                tokenReady = false;
            }
            inToken = false;
            continue;
        }
        if (!inToken) {
            inToken = true;
            token.begin = i;
        }
        if (c == '"') {
            if (inQuotes && token.text.empty())
                tokenReady = true;
            inQuotes = !inQuotes;
        } else {
            token.text.push_back(c);
            tokenReady = false;
        }
    }
    spans.quoteOpen = inQuotes;
    if (!token.text.empty() || tokenReady || inQuotes) {
        token.end = line.size();
        spans.tokens.push_back(std::move(token));
    }
    return spans;
}

Result<Args> tokenize(std::string_view line) {
    auto spans = tokenizeSpans(line);
    if (spans.quoteOpen)
        return Fail("缺少匹配的引号");
    Args tokens;
    tokens.reserve(spans.tokens.size());
    for (auto& token : spans.tokens)
        tokens.push_back(std::move(token.text));
    return tokens;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

namespace {

std::vector<std::string_view> splitAtColons(std::string_view token) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = token.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(token.substr(start));
            return parts;
        }
        parts.push_back(token.substr(start, colon - start));
        start = colon + 1;
    }
}

}  // namespace

Result<LineCol> parseLineCol(std::string_view token) {
    auto parts = splitAtColons(token);
    if (parts.size() != 2)
        return Fail(fmt::format("位置参数无效: {}", token));
    auto line = parseDecimal(parts[0]);
    if (!line)
        return Fail(fmt::format("行号无效: {}", parts[0]));
    auto col = parseDecimal(parts[1]);
    if (!col)
        return Fail(fmt::format("列号无效: {}", parts[1]));
    return LineCol{*line, *col};
}

Result<LineRange> parseRange(std::string_view token) {
    if (token.find(':') == std::string_view::npos) {
        auto single = parseDecimal(token);
        if (!single)
            return Fail(fmt::format("范围无效: {}", token));
        return LineRange{*single, *single};
    }
    auto parts = splitAtColons(token);
    if (parts.size() != 2)
        return Fail(fmt::format("范围无效: {}", token));
    LineRange range{0, 0};
    if (!parts[0].empty()) {
        auto start = parseDecimal(parts[0]);
        if (!start)
            return Fail(fmt::format("起始行无效: {}", parts[0]));
        range.start = *start;
    }
    if (!parts[1].empty()) {
        auto end = parseDecimal(parts[1]);
        if (!end)
            return Fail(fmt::format("结束行无效: {}", parts[1]));
        range.end = *end;
    }
    return range;
}

// --- The command loop ---

Dispatcher::Dispatcher(Workspace& ws, Console& console, Manager& logger)
    : ws_(ws), console_(console), logger_(logger) {}

std::span<const Dispatcher::CommandEntry> Dispatcher::commands() {
    using enum ArgumentKind;
    static constexpr CommandEntry table[] = {
        {{"load", Path, ""}, &Dispatcher::handleLoad},
        {{"init", NewPath, "with-log"}, &Dispatcher::handleInit},
        {{"edit", OpenBuffer, ""}, &Dispatcher::handleEdit},
        {{"close", OpenBuffer, ""}, &Dispatcher::handleClose},
        {{"save", OpenBufferOrAll, ""}, &Dispatcher::handleSave},
        {{"editor-list", None, ""}, &Dispatcher::handleEditorList},
        {{"exit", None, ""}, &Dispatcher::handleExitCommand},
        {{"append", None, ""}, &Dispatcher::handleAppend},
        {{"insert", None, ""}, &Dispatcher::handleInsert},
        {{"delete", None, ""}, &Dispatcher::handleDelete},
        {{"replace", None, ""}, &Dispatcher::handleReplace},
        {{"show", None, ""}, &Dispatcher::handleShow},
        {{"undo", None, ""}, &Dispatcher::handleUndo},
        {{"redo", None, ""}, &Dispatcher::handleRedo},
        {{"log-on", Path, ""}, &Dispatcher::handleLogOn},
        {{"log-off", Path, ""}, &Dispatcher::handleLogOff},
        {{"log-show", Path, ""}, &Dispatcher::handleLogShow},
        {{"dir-tree", Directory, ""}, &Dispatcher::handleDirTree},
    };
    return table;
}

std::vector<CommandSyntax> Dispatcher::Commands() {
    std::vector<CommandSyntax> syntaxes;
    for (const auto& entry : commands())
        syntaxes.push_back(entry.syntax);
    return syntaxes;
}

void Dispatcher::Run() {
    for (;;) {
        if (signals::Terminating())
            terminate();
        auto line = console_.ReadCommand("> ");
        if (!line) {
            if (line.error().kind == ErrorKind::Terminated)
                terminate();
            if (line.error().kind == ErrorKind::EndOfInput) {
                // Ctrl-D at a terminal is asked for as exit is: its questions
                // wait for answers, and if it fails the editor goes on.
                if (console_.InputIsTerminal()) {
                    if (report(execute("exit")))
                        return;
                    continue;
                }
                Status done;
                try {
                    done = handleExit();
                } catch (const std::bad_alloc&) {
                    done = std::unexpected(OutOfMemoryError());
                }
                if ((!done && done.error().kind == ErrorKind::Terminated) || signals::Terminating())
                    terminate();
                return;
            }
            if (line.error().kind == ErrorKind::OutOfMemory)
                console_.Println(fmt::format("错误: {}", line.error().message));
            else
                console_.Println(fmt::format("读取命令失败: {}", line.error().message));
            continue;
        }
        if (report(execute(*line)))
            return;
    }
}

bool Dispatcher::report(const Result<bool>& exit) {
    if (exit)
        return *exit;
    switch (exit.error().kind) {
    case ErrorKind::Terminated:
        terminate();
    case ErrorKind::Interrupted:
        console_.PrintlnAfterCtrlC(exit.error().message);
        break;
    default:
        console_.Println(fmt::format("错误: {}", exit.error().message));
        break;
    }
    return false;
}

// Nothing is asked and nothing is lost: the unsaved text of every modified
// buffer goes to a recovery file, the workspace is stored as at exit (those
// buffers stay marked modified), and the editor ends as the signal asks. A
// buffer whose save question was answered no in the exit procedure under way
// keeps that answer. Once this has begun, further signals wait for it (see
// base/signals.h). Without a signal (Ctrl-D at a question, a terminal gone)
// the editor ends with status 1.
void Dispatcher::terminate() {
    signals::BeginRecovery();
    (void)signals::Take();
    std::string report;
    try {
        for (const auto& one : ws_.Recover(declined_)) {
            if (one.Saved)
                report += fmt::format("未保存的修改已写入: {}\n", *one.Saved);
            else
                report += fmt::format("无法写入恢复文件: {}\n", one.Saved.error().message);
        }
        if (auto persisted = ws_.Persist(); !persisted)
            report += fmt::format("错误: {}\n", persisted.error().message);
    } catch (const std::bad_alloc&) {
        report += fmt::format("错误: {}\n", OutOfMemoryError().message);
    }
    console_.PrintLast(report);
    if (int signo = signals::TerminationSignal(); signo != 0)
        signals::Die(signo);
    ::_exit(1);
}

// Memory that runs out anywhere in a command fails the command and nothing
// more: every operation builds what it needs before it changes anything.
Result<bool> Dispatcher::execute(std::string_view raw) {
    try {
        return run(raw);
    } catch (const std::bad_alloc&) {
        return std::unexpected(OutOfMemoryError());
    }
}

Result<bool> Dispatcher::run(std::string_view raw) {
    // A Ctrl-C that came before this command was not meant for it.
    signals::ClearInterrupt();
    auto trimmed = utf8::TrimSpace(raw);
    if (trimmed.empty())
        return false;
    TRY_ASSIGN(auto tokens, tokenize(trimmed));
    if (tokens.empty())
        return false;

    std::string cmd = utf8::Lower(tokens.front());
    Args args(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    for (const auto& entry : commands()) {
        if (entry.syntax.name != cmd)
            continue;
        TRY_ASSIGN(auto outcome, (this->*entry.handler)(args));
        if (cmd != "exit")
            publish(std::move(cmd), std::string(trimmed), std::move(outcome.targetFile));
        return outcome.exit;
    }
    return Fail(fmt::format("未知命令: {}", cmd));
}

// The command has done its work and said so: running out of memory now costs
// at most its log line, about which the log manager warns itself.
void Dispatcher::publish(std::string cmd, std::string raw, std::string targetFile) {
    try {
        ws_.PublishCommand(std::move(cmd), std::move(raw), std::move(targetFile));
    } catch (const std::bad_alloc&) {
    }
}

std::string Dispatcher::absolute(std::string_view file) const {
    return path::Resolve(ws_.BaseDir(), file);
}

std::string Dispatcher::activePath() const {
    auto editor = ws_.ActiveEditor();
    return editor ? (*editor)->Path() : std::string();
}

// --- File and buffer commands ---

Result<Dispatcher::Outcome> Dispatcher::handleLoad(const Args& args) {
    if (args.size() != 1)
        return Fail("用法: load <file>");
    TRY_ASSIGN(auto editor, ws_.Load(args[0]));

    console_.Println("已加载: " + editor->Path());
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleInit(const Args& args) {
    if (args.empty())
        return Fail("用法: init <file> [with-log]");
    auto withLog = args.size() >= 2 && args[1] == "with-log" ? WithLog::Yes : WithLog::No;
    TRY_ASSIGN(auto editor, ws_.Init(args[0], withLog));

    console_.Println("已创建缓冲区: " + editor->Path());
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleEdit(const Args& args) {
    if (args.size() != 1)
        return Fail("用法: edit <file>");
    TRY(ws_.Edit(args[0]));

    console_.Println("已切换活动文件");
    return Outcome{.targetFile = activePath()};
}

Result<Dispatcher::Outcome> Dispatcher::handleClose(const Args& args) {
    std::string requesting = args.empty() ? std::string() : args[0];
    std::string targetFile = requesting.empty() ? activePath() : absolute(requesting);
    TRY(ws_.Close(requesting));

    console_.Println("已关闭");
    return Outcome{.targetFile = std::move(targetFile)};
}

Result<Dispatcher::Outcome> Dispatcher::handleSave(const Args& args) {
    if (args.empty()) {
        TRY(ws_.Save(""));
        console_.Println("已保存当前文件");
        return Outcome{.targetFile = activePath()};
    }
    if (args.size() > 1)
        return Fail("用法: save [file|all]");
    if (utf8::Lower(args[0]) == "all") {
        TRY(ws_.SaveAll());
        console_.Println("已保存全部文件");
        return Outcome{};
    }
    TRY(ws_.Save(args[0]));

    std::string targetFile = absolute(args[0]);
    console_.Println("已保存: " + targetFile);
    return Outcome{.targetFile = std::move(targetFile)};
}

Result<Dispatcher::Outcome> Dispatcher::handleEditorList(const Args&) {
    TRY(printEditors());
    return Outcome{};
}

Status Dispatcher::printEditors() {
    auto rows = ws_.List();
    std::sort(rows.begin(), rows.end(), [](const Info& a, const Info& b) { return a.Path < b.Path; });
    std::string listing;
    for (const auto& row : rows) {
        listing += fmt::format("{} {}", row.Active ? "*" : " ", row.Name);
        if (row.Modified)
            listing += " [modified]";
        listing.push_back('\n');
    }
    return console_.PrintLines(listing);
}

Result<Dispatcher::Outcome> Dispatcher::handleExitCommand(const Args&) {
    TRY(handleExit());
    return Outcome{.targetFile = {}, .exit = true};
}

Status Dispatcher::handleExit() {
    declined_.clear();
    for (const auto& row : ws_.List()) {
        if (!row.Modified)
            continue;
        auto save = console_.ConfirmSave(row.Path);
        if (!save) {
            if (save.error().kind != ErrorKind::Terminated)
                declined_.clear();
            return std::unexpected(save.error());
        }
        if (*save) {
            if (auto saved = ws_.Save(row.Path); !saved) {
                declined_.clear();
                return saved;
            }
        } else {
            declined_.insert(row.Path);
        }
    }
    if (auto persisted = ws_.Persist(); !persisted)
        return persisted;

    console_.Println("已退出并保存工作区状态");
    return {};
}

// --- Text editing commands ---

namespace {

// The position and length that delete and replace start with.
struct Span {
    LineCol pos;
    std::int64_t length;
};

Result<Span> parseSpan(const std::string& posToken, const std::string& lengthToken) {
    TRY_ASSIGN(auto pos, parseLineCol(posToken));
    auto length = parseDecimal(lengthToken);
    if (!length)
        return Fail(fmt::format("长度无效: {}", lengthToken));
    return Span{pos, *length};
}

}  // namespace

Result<Dispatcher::Outcome> Dispatcher::handleAppend(const Args& args) {
    if (args.size() != 1)
        return Fail("用法: append \"text\"");
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    editor->Append(args[0]);

    console_.Println("已追加");
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleInsert(const Args& args) {
    if (args.size() != 2)
        return Fail("用法: insert <line:col> \"text\"");
    TRY_ASSIGN(auto pos, parseLineCol(args[0]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Insert(pos.line, pos.col, args[1]));

    console_.Println("已插入");
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleDelete(const Args& args) {
    if (args.size() != 2)
        return Fail("用法: delete <line:col> <len>");
    TRY_ASSIGN(auto span, parseSpan(args[0], args[1]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Delete(span.pos.line, span.pos.col, span.length));

    console_.Println("已删除");
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleReplace(const Args& args) {
    if (args.size() != 3)
        return Fail("用法: replace <line:col> <len> \"text\"");
    TRY_ASSIGN(auto span, parseSpan(args[0], args[1]));
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    TRY(editor->Replace(span.pos.line, span.pos.col, span.length, args[2]));

    console_.Println("已替换");
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleShow(const Args& args) {
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    std::int64_t start = 1;
    std::int64_t end = 0;
    if (args.size() == 1) {
        TRY_ASSIGN(auto range, parseRange(args[0]));
        start = range.start == 0 ? 1 : range.start;
        end = range.end;
    } else if (args.size() > 1) {
        return Fail("用法: show [start:end]");
    }

    // Gathered into large pieces: a million lines must not cost a million writes.
    // Nothing is printed when the range fails: the editor checks it before the first line.
    constexpr std::size_t flushAt = 1 << 20;
    std::string out;
    out.reserve(flushAt + 4096);
    auto number = start;
    Status printed;  // until Ctrl-C stops the output
    auto shown = editor->ForEachLine(start, end, [&](std::string_view line) {
        if (!printed)
            return;
        fmt::format_to(std::back_inserter(out), "{}: ", number++);
        out.append(line);
        out.push_back('\n');
        if (out.size() >= flushAt) {
            printed = console_.PrintLines(out);
            out.clear();
        }
    });
    if (!shown)
        return std::unexpected(shown.error());
    if (printed)
        printed = console_.PrintLines(out);
    if (!printed)
        return std::unexpected(printed.error());
    return Outcome{.targetFile = editor->Path()};
}

Result<Dispatcher::Outcome> Dispatcher::handleUndo(const Args&) {
    TRY(ws_.Undo());

    console_.Println("已撤销");
    return Outcome{.targetFile = activePath()};
}

Result<Dispatcher::Outcome> Dispatcher::handleRedo(const Args&) {
    TRY(ws_.Redo());

    console_.Println("已重做");
    return Outcome{.targetFile = activePath()};
}

// --- Log and directory-tree commands ---

Result<std::string> Dispatcher::resolveFileArg(const Args& args) {
    if (args.size() > 1)
        return Fail("命令参数过多");
    if (args.size() == 1)
        return absolute(args[0]);
    TRY_ASSIGN(auto editor, ws_.ActiveEditor());
    return editor->Path();
}

Result<Dispatcher::Outcome> Dispatcher::handleLogOn(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY(logger_.Enable(fileArg));

    console_.Println("已开启日志");
    return Outcome{.targetFile = fileArg};
}

Result<Dispatcher::Outcome> Dispatcher::handleLogOff(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY(logger_.Disable(fileArg));

    console_.Println("已关闭日志");
    return Outcome{.targetFile = fileArg};
}

Result<Dispatcher::Outcome> Dispatcher::handleLogShow(const Args& args) {
    TRY_ASSIGN(auto fileArg, resolveFileArg(args));
    TRY_ASSIGN(auto content, logger_.Show(fileArg));

    content.push_back('\n');
    TRY(console_.PrintLines(content));
    return Outcome{.targetFile = fileArg};
}

Result<Dispatcher::Outcome> Dispatcher::handleDirTree(const Args& args) {
    TRY_ASSIGN(auto tree, ws_.DirTree(args.empty() ? std::string_view() : std::string_view(args[0])));

    tree.push_back('\n');
    TRY(console_.PrintLines(tree));
    return Outcome{};
}
