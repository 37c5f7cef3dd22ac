#include "cli/dispatcher.h"

#include <iterator>

#include <fmt/format.h>

#include "base/signals.h"
#include "base/utf8.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/frame.h"
#include "workspace/workspace.h"

Dispatcher::Dispatcher(Workspace& ws, Console& console, Manager& logger)
    : ws_(ws),
      console_(console),
      exitProcedure_(ws, console),
      handlers_(ws, console, logger, exitProcedure_) {}

// --- The loop ---

void Dispatcher::RunLoop() {
    for (;;) {
        if (signals::Terminating())
            exitProcedure_.EndAtTermination();
        auto line = InFrame([this] { return console_.ReadCommand("> "); });
        if (line) {
            if (report(RunLine(*line)))
                return;
            continue;
        }
        switch (line.error().kind) {
        case ErrorKind::Terminated:
            exitProcedure_.EndAtTermination();
        case ErrorKind::EndOfInput:
            if (endOfInput())
                return;
            break;
        case ErrorKind::OutOfMemory:
            console_.Println(fmt::format("错误: {}", line.error().message));
            break;
        default:
            console_.Println(fmt::format("读取命令失败: {}", line.error().message));
            break;
        }
    }
}

bool Dispatcher::endOfInput() {
    // Ctrl-D at a terminal is asked for as exit is: its questions wait for
    // answers, and if it fails the editor goes on.
    if (console_.InputIsTerminal())
        return report(RunLine("exit"));
    // At the end of a script nobody is left to read a failure, or to answer
    // a question: what the script did not save goes, and no journal is left
    // for a later start to make anything of.
    auto done = InFrame([this] { return exitProcedure_.Run(); });
    if ((!done && done.error().kind == ErrorKind::Terminated) || signals::Terminating())
        exitProcedure_.EndAtTermination();
    ws_.DiscardJournals();
    return true;
}

bool Dispatcher::report(const Result<bool>& ran) {
    if (ran)
        return *ran;
    switch (ran.error().kind) {
    case ErrorKind::Terminated:
        exitProcedure_.EndAtTermination();
    case ErrorKind::Interrupted:
        console_.PrintlnAfterCtrlC(ran.error().message);
        break;
    default:
        console_.Println(fmt::format("错误: {}", ran.error().message));
        break;
    }
    return false;
}

// --- One command ---

Result<bool> Dispatcher::RunLine(std::string_view line) {
    return InFrame([this, line] { return dispatch(line); });
}

Result<bool> Dispatcher::dispatch(std::string_view line) {
    // A Ctrl-C that came before this command was not meant for it.
    signals::ClearInterrupt();
    auto trimmed = trimLine(line);
    if (trimmed.empty())
        return false;
    TRY_ASSIGN(auto tokens, tokenize(trimmed));
    if (tokens.empty())
        return false;

    std::string name = utf8::Lower(tokens.front());
    const CommandEntry* command = FindCommand(name);
    if (command == nullptr)
        return Fail(fmt::format("未知命令: {}", name));
    Args args(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    TRY(checkBeforeHandler(*command, args));
    TRY_ASSIGN(auto outcome, (handlers_.*command->handler)(args));
    if (!outcome.exit)
        publish(command->name, trimmed, std::move(outcome.targetFile));
    return outcome.exit;
}

Status Dispatcher::checkBeforeHandler(const CommandEntry& command, const Args& args) {
    if (command.countCheck == CountCheck::UsageAfterActiveBuffer)
        TRY(ws_.ActiveEditor());
    return CheckArgumentCount(command, args);
}

// The command has done its work and said so: running out of memory now costs
// at most its log line, about which the log manager warns itself. The frame
// would make it a failure of a command that has succeeded.
void Dispatcher::publish(std::string_view name, std::string_view line, std::string targetFile) {
    (void)RanOutOfMemory(
        [&] { ws_.PublishCommand(std::string(name), std::string(line), std::move(targetFile)); });
}
