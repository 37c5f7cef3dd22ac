// Recovery files, shared by the recovery at a termination (Workspace::Recover)
// and the one at start from the journals of an editor that is gone: where
// one is written, and the record of those written, so that the next start
// names each of them whatever became of its file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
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

// Adds path to the record of recovery files in the state folder.
Status RecordRecoveryFile(const StateFolder& folder, const std::string& path);

// The recovery files recorded since the record was last taken, in the order
// written, each once; the record is emptied. A missing record is none.
Result<std::vector<std::string>> TakeRecordedRecoveryFiles(const StateFolder& folder);
