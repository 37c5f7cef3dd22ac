/*
 * Lists recoverable text without starting an editor: it checks the state folder, runs
 * RecoverLeftovers, then lists the recovery record's entries, the leftovers' entries and each
 * running editor's journal, turning problems into warning lines rather than failures.
 */
#include "cli/recovery_listing.h"

#include <ctime>

#include <fmt/format.h>

#include "base/file_read.h"
#include "workspace/journal.h"
#include "workspace/recovery.h"
#include "workspace/recovery_record.h"

namespace {

std::string localTime(std::time_t seconds) {
    std::tm local{};
    // A time that localtime_r cannot convert is shown as "?".
    if (::localtime_r(&seconds, &local) == nullptr)
        return "?";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

// When a recovery file was written: as recorded, or, recorded by an older
// editor without a time, as its file says.
std::string writtenAt(const RecoveryEntry& entry, const fileio::FileIdentity& identity) {
    // A recordedAt of 0 means no time was recorded, so the recovery file's modification time is
    // used instead.
    return localTime(entry.recordedAt != 0 ? static_cast<std::time_t>(entry.recordedAt) : identity.modified.tv_sec);
}

void listEntry(std::vector<std::string>& lines, const RecoveryEntry& entry) {
    // An entry without a recovery file is a notice, listed only while it is not yet named.
    if (entry.recoveryFile.empty()) {
        if (!entry.named)
            lines.push_back(entry.notice);
        return;
    }
    auto identity = fileio::Identify(entry.recoveryFile);
    // A recovery file that cannot be identified, or that no longer exists, is left out of the
    // listing.
    if (!identity || !identity->exists)
        return;
    if (entry.file.empty())
        lines.push_back(fmt::format("恢复文件: {} (写于 {})", entry.recoveryFile, writtenAt(entry, *identity)));
    else
        lines.push_back(fmt::format("恢复文件: {} (原文件: {}, 写于 {})", entry.recoveryFile, entry.file,
                                    writtenAt(entry, *identity)));
}

}  // namespace

std::vector<std::string> RecoveryListing(const StateFolder& folder) {
    std::vector<std::string> lines;
    if (auto checked = folder.Check(); !checked) {
        // No folder at all (no home) holds nothing to list.
        if (folder.Path())
            lines.push_back(fmt::format("[journal warning] {}", checked.error().message));
        return lines;
    }
    const auto unrecorded = RecoverLeftovers(folder);
    if (auto recorded = ReadRecoveryRecord(folder)) {
        for (const auto& entry : *recorded)
            listEntry(lines, entry);
    } else if (recorded.error().kind != ErrorKind::NotFound) {
        lines.push_back(fmt::format("[journal warning] {}", recorded.error().message));
    }
    for (const auto& entry : unrecorded)
        listEntry(lines, entry);
    for (const auto& journal : JournalsOfRunningEditors(folder))
        lines.push_back(fmt::format("未保存的修改: {} (正在运行的编辑器, 进程 {}, 写于 {})", journal.file,
                                    journal.editorPid, localTime(journal.changed.tv_sec)));
    return lines;
}
