// How the editor ends: the exit procedure (a save question for each modified
// buffer, the saves, the state file), which the exit command and the end of
// input run, and the recovery at a termination, which keeps the answers of an
// exit procedure under way.
#pragma once

#include <set>
#include <string>

#include "base/error.h"

class Console;
class Workspace;

class ExitProcedure {
public:
    ExitProcedure(Workspace& ws, Console& console);

    // Asks "文件已修改，是否保存? (y/n) [{}]: " for each modified buffer, saves
    // the ones answered yes, stores the workspace, lets the journals of those
    // answered no go, and prints "已退出并保存工作区状态". Fails with the first
    // failure of a question, a save or the state file; the saves before it
    // stay made, and the buffers answered no keep their journals.
    Status Run();

    // Nothing is asked and nothing is lost: the unsaved text of every modified
    // buffer goes to a recovery file, the workspace is stored as at exit (those
    // buffers stay marked modified), and the editor ends as the termination
    // signal asks, or with status 1 when there was none (Ctrl-D at a question,
    // a terminal gone). A buffer answered no in the exit procedure under way
    // keeps that answer.
    [[noreturn]] void EndAtTermination();

private:
    Workspace& ws_;
    Console& console_;
    // The buffers answered no in the exit procedure under way: a termination
    // during it keeps that answer and writes no recovery file for them.
    std::set<std::string> declined_;
};
