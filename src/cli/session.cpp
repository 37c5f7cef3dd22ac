#include "cli/session.h"

#include <fmt/format.h>

#include "base/signals.h"
#include "cli/console.h"
#include "cli/frame.h"

Session::Session(Console& console, const std::string& baseDir, const StateFolder& folder)
    : logger_([&console](std::string_view line) { console.Println(line); }),
      keeper_(baseDir),
      folder_(folder),
      folderChecked_(folder_.Check()),
      journals_(folder_, [&console](std::string_view line) { console.Println(line); }),
      // Long work stops for a termination, which then goes on to keep the
      // unsaved text and end, and for Ctrl-C typed during the command.
      ws_(baseDir, &bus_, keeper_, logger_, &console, signals::CheckStop, folderChecked_ ? &journals_ : nullptr),
      dispatcher_(ws_, console, logger_) {
    bus_.Subscribe(logger_);
    if (!folderChecked_)
        console.Println(fmt::format("[journal warning] {}; unsaved changes are not journaled in this run",
                                    folderChecked_.error().message));
    console.CompleteFrom(baseDir, [this] {
        std::vector<std::string> paths;
        for (const auto& row : ws_.List())
            paths.push_back(row.Path);
        return paths;
    });
    // Each step of the start runs in the frame: memory that runs out costs
    // that step, and the editor starts all the same.
    if (auto restored = InFrame([this] { return ws_.Restore(); }); !restored)
        console.Println(fmt::format("恢复工作区失败: {}", restored.error().message));
    // What an editor that was made to end, or that was gone without a word,
    // left behind: the person decides. Named only once it is out; memory
    // that runs out costs the mark, and the same lines are said again later.
    const auto notices = ws_.RecoverAtStart(console.AtATerminal());
    if (!notices.lines.empty()) {
        for (const auto& line : notices.lines)
            console.Println(line);
        console.Flush();
        (void)RanOutOfMemory([this, &notices] { ws_.Named(notices); });
    }
}

void Session::Run() {
    dispatcher_.RunLoop();
}
