// The record of recovery files in the state folder: every recovery file a
// run or a start wrote, with the file it belongs to, when it was written, and
// whether the person has been told of it yet; and what a start could not
// recover, until it has been said. Editors anywhere share it: a start tells
// only of what concerns it (the files it restores; every file at a
// terminal), a load of what concerns its file, and `lined --recovery` lists
// it all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "workspace/state_folder.h"

struct RecoveryEntry {
    // The recovery file (absolute), or empty for a notice: the words of what
    // a start could not recover ("无法重建未保存的修改: {}", say).
    std::string recoveryFile = {};
    std::string notice = {};
    // The file it belongs to (absolute); empty when it is not known.
    std::string file = {};
    // When it was recorded, in seconds since the epoch; 0 when not known.
    std::int64_t recordedAt = 0;
    // Named to the person already, by a start or a load.
    bool named = false;

    // The line that tells of it: "发现恢复文件: {}", or the notice.
    std::string Line() const;
    // The same entry: one recovery file, or one notice of one file.
    bool SameAs(const RecoveryEntry& other) const;
};

// Adds a recovery file of the file at file to the record, not told yet, on
// disk before it returns, so that what the recovery file replaces may go. A
// recovery file recorded before is recorded anew.
Status RecordRecoveryFile(const StateFolder& folder, const std::string& recoveryFile, const std::string& file);

// Adds a notice of what could not be recovered of the file at file, so that
// it is said once, to a session it concerns.
Status RecordNotice(const StateFolder& folder, const std::string& notice, const std::string& file);

// What the record holds, oldest first, without waiting for anyone. A missing
// record holds nothing; one that cannot be read (not a regular file, another
// name, not the user's) fails. Entries of a damaged record that cannot be
// read whole are skipped.
Result<std::vector<RecoveryEntry>> ReadRecoveryRecord(const StateFolder& folder);

// Moves a record that cannot be read into the state folder's "set-aside"
// folder (StateFolder::SetAside): tried once, it would fail every start.
void SetAsideRecoveryRecord(const StateFolder& folder);

// The person has been told of named: each recovery file among them stays
// recorded, as named, and each notice goes. Recovery files that are gone
// leave the record too.
Status MarkNamed(const StateFolder& folder, const std::vector<RecoveryEntry>& named);
