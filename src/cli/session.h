// One run of the editor over a console and a base directory: the event bus, the
// command log, the state keeper, the workspace and the dispatcher, built in
// start-up order and wired together, the workspace restored from the state
// file. main and the whole-shell fuzz target both start the editor this way.
#pragma once

#include <string>

#include "cli/dispatcher.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "workspace/journal.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

class Console;

class Session {
public:
    // Builds everything and restores the workspace, printing
    // "恢复工作区失败: {}" when that fails, then what the person must hear of
    // text an earlier run could not keep (Workspace::RecoverAtStart): of
    // every file at a terminal, else of the files restored.
    // The log manager's and the journals' warnings are lines of the console's
    // output. The journals live in the state folder the environment names
    // (StateFolder::Locate), which is checked before anything in it is read:
    // one that is not the user's alone is said once, "[journal warning] {};
    // unsaved changes are not journaled in this run", and not used at all.
    Session(Console& console, const std::string& baseDir);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The command loop, until exit succeeds or the input ends.
    void Run();

    // For checks from outside (the fuzz target): the workspace, and a listener
    // that hears every command event after the command log has.
    const Workspace& Buffers() const { return ws_; }
    void Subscribe(Listener& listener) { bus_.Subscribe(listener); }

private:
    Bus bus_;
    Manager logger_;
    StateKeeper keeper_;
    StateFolder folder_;
    Status folderChecked_;
    // Before the workspace, which leaves them its buffers' journals when it goes.
    Journals journals_;
    Workspace ws_;
    Dispatcher dispatcher_;
};
