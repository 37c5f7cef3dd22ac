/*
 * Holds the fixed table of commands and two lookups over it: FindCommand finds a row by its
 * already lower-cased name, and CheckArgumentCount tests an argument list against that row's
 * bounds. Each row's argument kinds also decide what completion offers at each position.
 */
#include "cli/commands.h"

#include <algorithm>

#include "cli/handlers.h"

std::span<const CommandEntry> Commands() {
    using enum Arg;
    using H = CommandHandlers;
    // Rows that list fewer than three argument kinds leave the rest value-initialized, which is
    // Arg::None, the first enumerator. A maxArgs of unlimited accepts any number of extra
    // arguments.
    static constexpr CommandEntry table[] = {
        {"load", &H::handleLoad, {Path}, 1, 1, "用法: load <file>"},
        {"init", &H::handleInit, {NewPath, WithLog}, 1, unlimited, "用法: init <file> [with-log]"},
        {"edit", &H::handleEdit, {OpenBuffer}, 1, 1, "用法: edit <file>"},
        {"close", &H::handleClose, {OpenBuffer}, 0, unlimited, "用法: close [file]"},
        {"save", &H::handleSave, {OpenBufferOrAll}, 0, 1, "用法: save [file|all]"},
        {"editor-list", &H::handleEditorList, {}, 0, unlimited, "用法: editor-list"},
        {"exit", &H::handleExit, {}, 0, unlimited, "用法: exit"},
        {"append", &H::handleAppend, {Text}, 1, 1, "用法: append \"text\""},
        {"insert", &H::handleInsert, {Position, Text}, 2, 2, "用法: insert <line:col> \"text\""},
        {"delete", &H::handleDelete, {Position, Length}, 2, 2, "用法: delete <line:col> <len>"},
        {"replace", &H::handleReplace, {Position, Length, Text}, 3, 3, "用法: replace <line:col> <len> \"text\""},
        // show looks for the active buffer before it counts its arguments.
        {"show", &H::handleShow, {Range}, 0, 1, "用法: show [start:end]", CountCheck::UsageAfterActiveBuffer},
        {"undo", &H::handleUndo, {}, 0, unlimited, "用法: undo"},
        {"redo", &H::handleRedo, {}, 0, unlimited, "用法: redo"},
        {"log-on", &H::handleLogOn, {Path}, 0, 1, "用法: log-on [file]", CountCheck::TooManyArguments},
        {"log-off", &H::handleLogOff, {Path}, 0, 1, "用法: log-off [file]", CountCheck::TooManyArguments},
        {"log-show", &H::handleLogShow, {Path}, 0, 1, "用法: log-show [file]", CountCheck::TooManyArguments},
        {"dir-tree", &H::handleDirTree, {Directory}, 0, unlimited, "用法: dir-tree [path]"},
    };
    // The table has static storage, so the span stays valid for the whole run.
    return table;
}

const CommandEntry* FindCommand(std::string_view name) {
    auto commands = Commands();
    // Names are compared exactly, so "Load" finds nothing unless the caller lower-cased it.
    auto found = std::ranges::find(commands, name, &CommandEntry::name);
    return found == commands.end() ? nullptr : &*found;
}

Status CheckArgumentCount(const CommandEntry& command, const Args& args) {
    if (args.size() >= command.minArgs && args.size() <= command.maxArgs)
        return {};
    // Every row with this check has a minimum of 0, so only too many arguments reach here.
    if (command.countCheck == CountCheck::TooManyArguments)
        return Fail("命令参数过多");
    return Fail(std::string(command.usage));
}
