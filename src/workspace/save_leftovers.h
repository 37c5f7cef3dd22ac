// What saves keep in the state folder, and what a start makes of what they
// left there: the copies of in-place saves cut short (made recovery files),
// and the record of the directories where saves made hidden files (swept of
// those whose editor is gone).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "store/file_save.h"
#include "workspace/recovery.h"
#include "store/state_folder.h"

// Where the copies of in-place saves are in the state folder.
inline constexpr std::string_view kSaveCopyFolder = "saves";

// What a save needs from the state folder: its "saves" folder for the copy
// of an in-place save, and the record of the directories where it makes a
// hidden file (each directory recorded once per run: noted holds those
// recorded already).
fileio::SaveHelp SaveHelpIn(const StateFolder& folder, std::set<std::string>& noted);

// At start: every copy in the "saves" folder whose editor is gone (its lock
// can be taken) is a save cut short, and becomes a recovery file
// (RecoverText), which is recorded; only then the copy goes. One line each,
// in the order of their files' paths: "发现恢复文件: {}", or "无法写入恢复文件:
// {}" (why), and then the copy is set aside, said this once. A copy whose
// text its file holds (the save got to its end), or one of the recovery
// files in named holds (a journal's recovery file at this start, say), goes
// without a word; one this editor cannot read, or another user's, is left alone.
std::vector<StartUpLine> RecoverCutShortSaves(const StateFolder& folder, const std::vector<std::string>& named);

// At start: removes the hidden files of editors that are gone from the
// directories recorded since the record was last taken; a directory that
// still holds one in use stays recorded.
void SweepHiddenFiles(const StateFolder& folder);
