#include "workspace/save_leftovers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/cut_short_save.h"
#include "base/decimal.h"
#include "store/directory.h"
#include "store/file_handle.h"
#include "store/file_read.h"
#include "store/hidden_file.h"
#include "store/locked_file.h"
#include "base/path.h"
#include "store/save_copy.h"
#include "store/system_calls.h"
#include "store/record.h"
#include "workspace/leftovers.h"
#include "workspace/recovery.h"

namespace {

// The record of the directories where saves made hidden files: one path
// after another, each ended by a NUL byte.
constexpr std::string_view kHiddenFileRecord = "hidden-file-dirs";

Status recordHiddenFileDir(const StateFolder& folder, const std::string& dir) {
    TRY_ASSIGN(auto record, folder.FileFor(kHiddenFileRecord));
    std::string entry;
    store::AddRecordEntry(entry, dir);
    // On disk before the hidden file it leads to is made: after a power cut
    // the next start still finds it.
    return fileio::AppendFile(record, entry, 0600, fileio::Durability::Disk);
}

// Whether the process whose id a copy's name starts with ("PID-N.copy") runs:
// its lock may be a save's under way. A name of another form counts as running.
bool saverMayRun(std::string_view name) {
    const auto dash = name.find('-');
    auto pid = dash == std::string_view::npos ? std::nullopt : parseDecimal(name.substr(0, dash));
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max())
        return true;
    return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH;
}

// Locks and reads the copy at name; nothing while its editor runs, when
// another start has taken it meanwhile (it is gone from its name), or when
// it cannot be read. Once no process of its saver's id runs, a lock held is
// another start's, which is waited for, so that what it makes of the copy is
// there before this start names what concerns it.
std::optional<CutShortSave> takeCopy(const std::string& name) {
    const auto holder = saverMayRun(path::Base(name)) ? fileio::Holder::MaybeItsEditor : fileio::Holder::OnlyAStart;
    // Open for writing too, so that a start finishing its save notes the
    // steps in it as the save did; one that cannot be is still recovered.
    bool writable = true;
    auto taken = fileio::TakeAbandoned(name, holder, fileio::Access::Write);
    if (!taken) {
        writable = false;
        taken = fileio::TakeAbandoned(name, holder);
    }
    if (!taken)
        return std::nullopt;
    auto contents = fileio::ReadSaveCopy(std::move(taken->bytes));
    if (!contents)
        return std::nullopt;
    fileio::StepRecord steps;
    if (writable)
        steps = {taken->file.Get(), contents->stepAt, contents->stepCapacity};
    return CutShortSave{name, std::move(taken->file), std::move(*contents), steps};
}

// The save of one copy finished, when nothing else can have written its
// file since it began: the line to say, once the copy is gone. Nothing when
// it is left for a recovery file, and when the file held the text already
// (the save got to its end; the copy goes without a word).
std::optional<StartUpLine> finish(CutShortSave& copy) {
    if (!copy.contents.before)
        return std::nullopt;
    auto finished = fileio::FinishCutShortSave(copy.contents, copy.steps);
    if (!finished || *finished == fileio::CutShort::LeftAlone)
        return std::nullopt;
    (void)sys::Remove(copy.name);
    copy.done = true;
    if (*finished == fileio::CutShort::Complete)
        return std::nullopt;
    return StartUpLine{fmt::format("已完成中断的保存: {}", copy.contents.path), {}, copy.contents.path};
}

// One copy made a recovery file; the line to print, or nothing when its text
// is where the person will find it already.
std::optional<StartUpLine> recover(const StateFolder& folder, CutShortSave& copy,
                                   const std::vector<std::string>& named) {
    const auto& path = copy.contents.path;
    const auto& text = copy.contents.text;
    if (FileHolds(path, text) ||
        std::any_of(named.begin(), named.end(), [&](const std::string& file) { return FileHolds(file, text); })) {
        (void)sys::Remove(copy.name);
        return std::nullopt;
    }
    return RecoverText(folder, copy.name, path, text);
}

}  // namespace

fileio::SaveHelp SaveHelpIn(const StateFolder& folder, std::set<std::string>& noted) {
    return {
        .copyFolder = [&folder] { return folder.Make(kSaveCopyFolder); },
        .hiddenFileIn =
            [&folder, &noted](const std::string& dir) {
                if (noted.contains(dir))
                    return;
                if (recordHiddenFileDir(folder, dir))
                    noted.insert(dir);
            },
    };
}

CutShortSaves TakeCutShortSaves(const StateFolder& folder) {
    return TakeLeftoversIn<CutShortSave>(folder, kSaveCopyFolder, fileio::kSaveCopySuffix,
                                         [](const std::string& dir, const std::string& name) {
                                             return takeCopy(path::Join(dir, name));
                                         });
}

std::vector<StartUpLine> FinishCutShortSaves(CutShortSaves& copies) {
    std::vector<StartUpLine> lines;
    for (auto& copy : copies) {
        // Memory that runs out leaves the copy for a recovery file.
        (void)RanOutOfMemory([&] {
            if (auto line = finish(copy))
                lines.push_back(std::move(*line));
        });
    }
    return lines;
}

std::vector<StartUpLine> RecoverCutShortSaves(const StateFolder& folder, CutShortSaves& copies,
                                              const std::vector<std::string>& named) {
    std::vector<std::string> known = named;
    return RecoverLeftovers<CutShortSave>(folder, copies, [&](CutShortSave& copy) -> std::optional<StartUpLine> {
        if (copy.done)
            return std::nullopt;
        auto line = recover(folder, copy, known);
        if (line && !line->recoveryFile.empty())
            known.push_back(line->recoveryFile);
        return line;
    });
}

void SweepHiddenFiles(const StateFolder& folder) {
    auto stateDir = folder.Find({});
    if (!stateDir)
        return;
    auto found = folder.Find(kHiddenFileRecord);
    auto recorded = found ? fileio::TakeFile(*found) : Result<std::string>(Fail(found.error()));
    if (!recorded) {
        // A record no start can take would be tried at every start.
        if (recorded.error().kind != ErrorKind::NotFound)
            (void)folder.SetAside(path::Join(*stateDir, kHiddenFileRecord));
        return;
    }
    std::unordered_set<std::string_view> swept;
    for (const auto dir : store::RecordEntries(*recorded))
        if (!dir.empty() && swept.insert(dir).second && fileio::RemoveAbandoned(std::string(dir)).inUse > 0)
            (void)recordHiddenFileDir(folder, std::string(dir));
}
