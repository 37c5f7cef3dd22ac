// Recovery files, shared by the recovery at a termination (Workspace::Recover)
// and the one at start from the journals of an editor that is gone: where
// one is written, and what a start makes of what editors gone left behind.
// Each is recorded (recovery_record.h), so that a later start or a load
// names it to the session it concerns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_content.h"
#include "editor/text_editor.h"
#include "workspace/recovery_record.h"
#include "workspace/state_folder.h"

// Writes the text of editor, as Save would, to a new file beside its own,
// NAME.save, or NAME.save.1, NAME.save.2, ... when that is taken: nothing
// that exists is ever overwritten, and the buffer's own file is not touched.
// It is written whole under no name and named only then, with the mode and
// the extended attributes (ACL) of the buffer's file (0644 less the umask
// for a new one), so that nobody may read it who could not read the file.
// Missing directories are made as Save makes them. Where it cannot be
// written there (a name too long for NAME.save, a directory the user may not
// write, a read-only file system), it goes to the state folder's
// "recovered" folder instead, as NAME.save (NAME cut short when it must
// be), only the owner's bits of the mode kept. Returns its absolute path; fails
// as writing it beside its file failed, or as the state folder failed.
Result<std::string> WriteRecoveryFile(const TextEditor& editor, const StateFolder& folder);

// The same for text (exactly these bytes) that was to be the content of the
// file at path (absolute).
Result<std::string> WriteRecoveryFile(const std::string& path, const fileio::Content& text,
                                      const StateFolder& folder);

// Whether the regular file at path holds exactly text: then a recovery file
// of that text would save nothing.
bool FileHolds(const std::string& path, std::string_view text);

// What a start made of one thing an editor gone left behind: a line for the
// person, the recovery file it names (empty when none), the file it belongs
// to, and whether the record holds it (RecordRecoveryFile), so that it is
// named to the session it concerns.
struct StartUpLine {
    std::string text;
    std::string recoveryFile;
    std::string file;
    bool recorded = false;
};

// At start, for a journal or a copy at source whose editor is gone, holding
// text that was to be the content of the file at path: the text goes to a
// recovery file (one beside the file or in the state folder that holds it
// already, from an earlier start whose record failed, else a new one, see
// WriteRecoveryFile), which is recorded, and only once the record is on disk
// the source goes. The line is "发现恢复文件: {}" (the recovery file; the
// source stays when the record failed), or "无法写入恢复文件: {}" (why), and
// then the source is set aside, never to be tried again.
StartUpLine RecoverText(const StateFolder& folder, const std::string& source, const std::string& path,
                        const std::string& text);

// At start (and for lined --recovery): every journal and every copy of a
// save cut short that an editor gone left (RecoverJournals,
// RecoverCutShortSaves) made a recovery file, which is recorded, or a notice
// of what could not be, which is recorded too; the hidden files of saves
// of editors gone swept (SweepHiddenFiles). What could not be recorded is
// returned, as entries not named, for the start to name as it names the
// record's.
std::vector<RecoveryEntry> RecoverLeftovers(const StateFolder& folder);
