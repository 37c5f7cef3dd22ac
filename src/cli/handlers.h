// The eighteen command handlers. A handler reads like its steps: parse its
// arguments, call one operation of the workspace, the buffer or the command
// log, print what the command says, and name the file it acted on. How many
// arguments it gets is checked before it runs, by its row of the command table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands.h"

class Console;
class ExitProcedure;
class Manager;
class TextEditor;
class Workspace;

class CommandHandlers {
public:
    CommandHandlers(Workspace& ws, Console& console, Manager& logger, ExitProcedure& exitProcedure);

    // --- File and buffer commands ---
    Result<Outcome> handleLoad(const Args& args);
    Result<Outcome> handleInit(const Args& args);
    Result<Outcome> handleEdit(const Args& args);
    Result<Outcome> handleClose(const Args& args);
    Result<Outcome> handleSave(const Args& args);
    Result<Outcome> handleEditorList(const Args& args);
    Result<Outcome> handleExit(const Args& args);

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

private:
    // Says "发现恢复文件: {}" for each recovery file of the file at path not
    // named yet (and each notice of it), on lines of their own.
    void sayRecoveryFiles(const std::string& path);
    // The open buffers in path order, "*" marking the active one.
    Status printEditors();
    // Lines start to end (0: the last) of the editor, each after its number.
    Status printNumberedLines(const TextEditor& editor, std::int64_t start, std::int64_t end);
    // The file a log command is about: its argument, or else the active buffer's.
    Result<std::string> resolveFileArg(const Args& args);
    // The active buffer's path; empty when there is none.
    std::string activePath() const;
    // A path typed as an argument, read against the base directory.
    std::string absolute(std::string_view file) const;

    Workspace& ws_;
    Console& console_;
    Manager& logger_;
    ExitProcedure& exitProcedure_;
};
