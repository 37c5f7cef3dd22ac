// What saves keep in the state folder, and what a start makes of what they
// left there: the copies of in-place saves cut short (their saves finished,
// or made recovery files),
// and the record of the directories where saves made hidden files (swept of
// those whose editor is gone).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "store/cut_short_save.h"
#include "store/file_handle.h"
#include "store/file_save.h"
#include "store/save_copy.h"
#include "workspace/recovery.h"
#include "store/state_folder.h"

// Where the copies of in-place saves are in the state folder.
inline constexpr std::string_view kSaveCopyFolder = "saves";

// What a save needs from the state folder: its "saves" folder for the copy
// of an in-place save, and the record of the directories where it makes a
// hidden file (each directory recorded once per run: noted holds those
// recorded already).
fileio::SaveHelp SaveHelpIn(const StateFolder& folder, std::set<std::string>& noted);

// A copy of an in-place save cut short, taken (locked) by this start so that
// no other start takes it too.
struct CutShortSave {
    std::string name;
    fileio::UniqueFd file;
    fileio::SaveCopyContents contents;
    fileio::StepRecord steps;  // in file, when it could be opened for writing
    bool done = false;         // its save finished, the copy gone
};
using CutShortSaves = std::vector<CutShortSave>;

// At start: takes every copy in the "saves" folder whose editor is gone (its
// lock can be taken), a save cut short, in the order of their files' paths.
// One this editor cannot read, or another user's, is left alone.
CutShortSaves TakeCutShortSaves(const StateFolder& folder);

// Finishes the save of each copy whose file nothing but the save can have
// written since it began (fileio::FinishCutShortSave), and removes the copy:
// one line each, "已完成中断的保存: {}" (the file). A copy whose file held
// the whole text already goes without a word. The others are left for
// RecoverCutShortSaves, and so is one whose finishing failed.
std::vector<StartUpLine> FinishCutShortSaves(CutShortSaves& copies);

// Each copy FinishCutShortSaves left becomes a recovery file (RecoverText),
// which is recorded; only then the copy goes. One line each: "发现恢复文件:
// {}", or "无法写入恢复文件: {}" (why), and then the copy is set aside, said
// this once. A copy whose text its file holds (the save got to its end), or
// one of the recovery files in named holds (a journal's recovery file at
// this start, say), goes without a word.
std::vector<StartUpLine> RecoverCutShortSaves(const StateFolder& folder, CutShortSaves& copies,
                                              const std::vector<std::string>& named);

// At start: removes the hidden files of editors that are gone from the
// directories recorded since the record was last taken; a directory that
// still holds one in use stays recorded.
void SweepHiddenFiles(const StateFolder& folder);
