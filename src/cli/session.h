// One run of the editor over a console and a base directory: the event bus, the
// command log, the state keeper, the workspace and the dispatcher, built in
// start-up order and wired together, the workspace restored from the state
// file. main and the whole-shell fuzz target both start the editor this way.
#pragma once

#include <string>

#include "cli/dispatcher.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

class Console;

class Session {
public:
    // Builds everything and restores the workspace, printing
    // "恢复工作区失败: {}" when that fails and "发现恢复文件: {}" for every
    // recovery file an earlier run left beside a restored file.
    // The log manager's warnings are lines of the console's output.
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
    Workspace ws_;
    Dispatcher dispatcher_;
};
