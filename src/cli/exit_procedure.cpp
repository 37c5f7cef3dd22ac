#include "cli/exit_procedure.h"


#include <unistd.h>

#include <fmt/format.h>

#include "base/signals.h"
#include "cli/console.h"
#include "workspace/workspace.h"

ExitProcedure::ExitProcedure(Workspace& ws, Console& console) : ws_(ws), console_(console) {}

Status ExitProcedure::Run() {
    declined_.clear();
    for (const auto& row : ws_.List()) {
        if (!row.Modified)
            continue;
        auto save = console_.ConfirmSave(row.Path);
        if (!save) {
            if (save.error().kind != ErrorKind::Terminated)
                declined_.clear();
            return Fail(save.error());
        }
        if (*save) {
            if (auto saved = ws_.Save(row.Path); !saved) {
                declined_.clear();
                return saved;
            }
        } else {
            declined_.insert(row.Path);
        }
    }
    if (auto persisted = ws_.Persist(); !persisted) {
        declined_.clear();
        return persisted;
    }
    // Only now are the changes answered no really dropped: an exit stopped
    // before this point goes back to the prompt with them, journals and all.
    for (const auto& path : declined_)
        ws_.DiscardJournal(path);

    console_.Println("已退出并保存工作区状态");
    return {};
}

// Once this has begun, further signals wait for it (see base/signals.h).
void ExitProcedure::EndAtTermination() {
    signals::BeginRecovery();
    (void)signals::Take();
    std::string report;
    // The command loop's frame is left behind here, and the editor ends
    // whatever happens: memory that runs out costs what is still to be
    // written, and is said in the last words like any other failure.
    const bool ranOut = RanOutOfMemory([&] {
        // An answer given stands: those changes go, and their journals with them.
        for (const auto& path : declined_)
            ws_.DiscardJournal(path);
        for (const auto& one : ws_.Recover(declined_)) {
            if (one.Saved)
                report += fmt::format("未保存的修改已写入: {}\n", *one.Saved);
            else
                report += fmt::format("无法写入恢复文件: {}\n", one.Saved.error().message);
        }
        if (auto persisted = ws_.Persist(); !persisted)
            report += fmt::format("错误: {}\n", persisted.error().message);
    });
    if (ranOut)
        report += fmt::format("错误: {}\n", OutOfMemoryError().message);
    console_.PrintLast(report);
    if (int signo = signals::TerminationSignal(); signo != 0)
        signals::Die(signo);
    ::_exit(1);
}
