#include "cli/session.h"

#include <fmt/format.h>

#include "base/signals.h"
#include "cli/console.h"

Session::Session(Console& console, const std::string& baseDir)
    : logger_([&console](std::string_view line) { console.Println(line); }),
      keeper_(baseDir),
      folder_(StateFolder::Locate()),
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
    if (auto restored = ws_.Restore(); !restored)
        console.Println(fmt::format("恢复工作区失败: {}", restored.error().message));
    // What an editor that was made to end, or that was gone without a word,
    // left behind: the person decides. Named only once it is out.
    const auto notices = ws_.RecoverAtStart(console.AtATerminal());
    if (!notices.lines.empty()) {
        for (const auto& line : notices.lines)
            console.Println(line);
        console.Flush();
        ws_.Named(notices);
    }
}

void Session::Run() {
    dispatcher_.RunLoop();
}
