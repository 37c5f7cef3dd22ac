#include "workspace/save_leftovers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <new>
#include <optional>
#include <set>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.h"
#include "base/directory.h"
#include "base/file_handle.h"
#include "base/file_read.h"
#include "base/hidden_file.h"
#include "base/locked_file.h"
#include "base/path.h"
#include "base/save_copy.h"
#include "workspace/recovery.h"

namespace {

// The record of the directories where saves made hidden files: one path
// after another, each ended by a NUL byte.
constexpr std::string_view kHiddenFileRecord = "hidden-file-dirs";

Status recordHiddenFileDir(const StateFolder& folder, const std::string& dir) {
    TRY_ASSIGN(auto record, folder.FileFor(kHiddenFileRecord));
    std::string entry = dir;
    entry.push_back('\0');
    return fileio::AppendFile(record, entry, 0600);
}

// A copy whose save was cut short, locked by this start so that no other
// start takes it too.
struct CutShort {
    std::string name;
    fileio::UniqueFd file;
    fileio::SaveCopyContents contents;
};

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
std::optional<CutShort> takeCopy(const std::string& name) {
    auto taken = fileio::TakeAbandoned(
        name, saverMayRun(path::Base(name)) ? fileio::Holder::MaybeItsEditor : fileio::Holder::OnlyAStart);
    if (!taken)
        return std::nullopt;
    auto contents = fileio::ReadSaveCopy(std::move(taken->bytes));
    if (!contents)
        return std::nullopt;
    return CutShort{name, std::move(taken->file), std::move(*contents)};
}

// One copy made a recovery file; the line to print, or nothing when its text
// is where the person will find it already.
std::optional<StartUpLine> recover(const StateFolder& folder, CutShort& copy, const std::vector<std::string>& named) {
    const auto& [path, text] = copy.contents;
    if (FileHolds(path, text) ||
        std::any_of(named.begin(), named.end(), [&](const std::string& file) { return FileHolds(file, text); })) {
        ::unlink(copy.name.c_str());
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

std::vector<StartUpLine> RecoverCutShortSaves(const StateFolder& folder, const std::vector<std::string>& named) {
    std::vector<StartUpLine> lines;
    auto dir = folder.Find(kSaveCopyFolder);
    if (!dir)
        return lines;
    auto entries = fileio::ListDir(*dir);
    if (!entries)
        return lines;
    // Taken in the order of their names, as every start takes them.
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<CutShort> copies;
    for (const auto& entry : *entries) {
        if (entry.isDir || !entry.name.ends_with(fileio::kSaveCopySuffix))
            continue;
        // Memory that runs out costs this copy, which stays for the next start.
        try {
            if (auto copy = takeCopy(path::Join(*dir, entry.name)))
                copies.push_back(std::move(*copy));
        } catch (const std::bad_alloc&) {
        }
    }
    std::sort(copies.begin(), copies.end(), [](const CutShort& a, const CutShort& b) {
        return a.contents.path != b.contents.path ? a.contents.path < b.contents.path : a.name < b.name;
    });
    std::vector<std::string> known = named;
    for (auto& copy : copies) {
        try {
            if (auto line = recover(folder, copy, known)) {
                if (!line->recoveryFile.empty())
                    known.push_back(line->recoveryFile);
                lines.push_back(std::move(*line));
            }
        } catch (const std::bad_alloc&) {
            // Too large for the memory there is: set aside, said once.
            try {
                (void)folder.SetAside(copy.name);
                lines.push_back({fmt::format("无法写入恢复文件: {}", OutOfMemoryError().message), {}, copy.contents.path});
            } catch (const std::bad_alloc&) {
            }
        }
        copy.contents = {};  // its text is no longer needed
    }
    return lines;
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
    std::vector<std::string> dirs;
    std::string_view rest = *recorded;
    for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
        std::string dir(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(std::move(dir));
    }
    for (const auto& dir : dirs)
        if (fileio::RemoveAbandoned(dir).inUse > 0)
            (void)recordHiddenFileDir(folder, dir);
}
