// Recovery files, shared by the recovery at a termination (Workspace::Recover)
// and the one at start from the journals of an editor that is gone: where
// one is written, and the record of those written, so that the next start
// names each of them whatever became of its file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_content.h"
#include "editor/text_editor.h"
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

// Adds path to the record of recovery files in the state folder, on disk
// before it returns, so that what the recovery file replaces may go.
Status RecordRecoveryFile(const StateFolder& folder, const std::string& path);

// The recovery files recorded since the record was last taken, in the order
// written, each once; the record is emptied. A missing record is none; one
// that cannot be taken (not a regular file, another name, not the user's) is
// set aside (StateFolder::SetAside), and its failure returned.
Result<std::vector<std::string>> TakeRecordedRecoveryFiles(const StateFolder& folder);

// One line for the person, and the recovery file it names (empty when none).
struct StartUpLine {
    std::string text;
    std::string recoveryFile;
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
