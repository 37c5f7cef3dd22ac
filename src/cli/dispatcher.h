// The command loop: it prompts, reads a line, runs it as its row of the
// command table says, reports a failure, and ends at a successful exit, at
// the end of the input, or at a termination. Around each command it holds the
// one frame where running out of memory is caught.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/exit_procedure.h"
#include "cli/handlers.h"

class Console;
class Manager;
class Workspace;

class Dispatcher {
public:
    Dispatcher(Workspace& ws, Console& console, Manager& logger);

    // Prompts, reads and runs command lines until exit succeeds or the input
    // ends; at a termination the editor ends in here.
    void RunLoop();

    // Runs one command line; true when it was a successful exit. A command
    // that runs out of memory fails with "内存不足" and changes nothing.
    Result<bool> RunLine(std::string_view line);

private:
    // Trims and tokenizes the line, finds its command, checks what the row
    // says, runs the handler and publishes the command.
    Result<bool> dispatch(std::string_view line);
    // What the row says is checked before the handler runs.
    Status checkBeforeHandler(const CommandEntry& command, const Args& args);
    void publish(std::string_view name, std::string_view line, std::string targetFile);
    // The input has ended; true when the loop ends.
    bool endOfInput();
    // Prints what a failed line says ("已中断" for a command that Ctrl-C
    // stopped, "错误: {}" otherwise) and ends the editor at a termination;
    // true after a successful exit.
    bool report(const Result<bool>& ran);

    Workspace& ws_;
    Console& console_;
    ExitProcedure exitProcedure_;
    CommandHandlers handlers_;
};
