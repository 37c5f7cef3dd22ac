// lined: a line-oriented console text editor. Builds the long-lived objects in
// start-up order, restores the workspace, and runs the command loop.
#include <fmt/format.h>
#include <unistd.h>

#include "base/path.h"
#include "base/signals.h"
#include "cli/console.h"
#include "cli/dispatcher.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

int main() {
    signals::Install(::isatty(STDIN_FILENO) == 1);

    Console console(STDIN_FILENO, STDOUT_FILENO);
    auto wd = path::Abs("");
    if (!wd) {
        console.Println(fmt::format("无法获取工作目录: {}", wd.error().message));
        return 0;
    }

    Bus bus;
    Manager logger(STDOUT_FILENO);
    bus.Subscribe(logger);
    StateKeeper keeper(*wd);
    Workspace ws(*wd, &bus, keeper, logger, &console);
    console.CompleteBuffersFrom([&ws] {
        std::vector<std::string> paths;
        for (const auto& row : ws.List())
            paths.push_back(row.Path);
        return paths;
    });
    if (auto restored = ws.Restore(); !restored)
        console.Println(fmt::format("恢复工作区失败: {}", restored.error().message));
    // What an editor that was made to end left behind: the person decides.
    for (const auto& found : ws.RecoveryFilesFound())
        console.Println(fmt::format("发现恢复文件: {}", found));

    Dispatcher dispatcher(ws, console, logger);
    dispatcher.Run();
    return 0;
}
