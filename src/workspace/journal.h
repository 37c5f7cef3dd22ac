// A journal for every modified buffer, in the state folder, so that its text
// outlives a sudden end of the editor (kill -9, a crash, the out-of-memory
// killer, a power cut). Every change a command makes is with the kernel
// before the command says it succeeded (fileio::MappedAppender), and reaches
// the disk soon after without anyone waiting (background_sync); a change the
// journal could not take is never made (ChangeListener::Coming).
//
// A running editor holds a lock on a file of its own in the state folder's
// "editors" folder, named by its id, which the names of its journals carry:
// a journal whose editor's lock can be taken (or is gone) belongs to an
// editor that is gone, and the next start turns it into a recovery file
// (RecoverJournals). A journal holds no descriptor between writes, so that
// the descriptor limit never decides which buffers have one. The bytes of a
// journal are described in journal_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "base/error.h"
#include "base/file_handle.h"
#include "base/hidden_file.h"
#include "base/loaded_file.h"
#include "editor/text_editor.h"
#include "workspace/recovery.h"
#include "workspace/state_folder.h"

// Where the journals are in the state folder, and how their names end; where
// the lock files of the running editors are, and how theirs end.
inline constexpr std::string_view kJournalFolder = "journals";
inline constexpr std::string_view kJournalSuffix = ".journal";
inline constexpr std::string_view kEditorFolder = "editors";
inline constexpr std::string_view kEditorSuffix = ".editor";
// A copy of a large file's bytes that a journal's base names is its
// journal's name with this suffix instead (journal_format.h, 'C').
inline constexpr std::string_view kCopySuffix = ".base";

class Journals {
public:
    // Takes one warning line ("[journal warning] ...; the newest changes are
    // not protected"), without its line end, when a buffer's journal cannot
    // be made or written: the journal keeps what it had, the buffer's changes
    // go on, and each next change tries a journal of the whole text again
    // until one is written. Said once until a journal works again.
    using WarningSink = std::function<void(std::string_view line)>;

    Journals(StateFolder folder, WarningSink warn);
    // The journals still here stay where they are, synced, for a later
    // start: the editor's own end has let go of those it need not keep
    // (SettleAll, Settle). The editor's lock file goes.
    ~Journals();
    Journals(const Journals&) = delete;
    Journals& operator=(const Journals&) = delete;

    const StateFolder& Folder() const { return folder_; }

    // Follows the changes of a buffer just opened: its journal is made at its
    // first change. loaded: the bytes the buffer was built from
    // (TextEditor::FromBytes), or null for a buffer made from lines.
    void Follow(TextEditor& editor, std::shared_ptr<const fileio::LoadedFile> loaded);
    // A save of the buffer is about to write its text: the journal marks
    // that text (its size and hash), on disk, so that a start that finds the
    // file holding exactly it knows the journal was settled. Running out of
    // memory throws, with nothing written.
    void Saving(const TextEditor& editor);
    // The buffer's text is saved, or the person has answered that its changes
    // need not be kept: its journal goes, and its next change starts a new one.
    void Settle(const std::string& path);
    // Every journal goes: the editor ends, and nothing it has not kept in a
    // file is to be kept.
    void SettleAll();
    // The buffer is closed: its journal goes, and it is followed no more.
    void Unfollow(const std::string& path);
    // Syncs every journal now, with the records that wait for one that
    // could not take them, if it takes them now: for an editor about to end.
    void SyncAll();

    // Whether another running editor holds a journal of the file at path:
    // it has unsaved changes to it.
    bool HeldElsewhere(const std::string& path) const;

    // Whether the buffer at path is followed, and the path of its journal
    // file (empty while it has none); for checks and tests.
    bool Follows(const std::string& path) const;
    std::string JournalOf(const std::string& path) const;

    // How large a loaded file may be and still have its bytes copied into the
    // journal; beyond it the journal holds their size and hash and relies on
    // a copy of the file in the state folder (LoadedFile::KeepCopyAt; where
    // the bytes are mapped from such a copy already, that one), or, where no
    // copy can be made, on the file.
    static constexpr std::size_t kBlockLimit = std::size_t{8} << 20;

    // The folder where copies of large files' bytes are made (the journals'),
    // made when missing.
    Result<std::string> CopyFolder() const;

private:
    class Journal;

    // The folder of the journals, made when missing; this editor's lock
    // file held; the syncing timer started.
    Result<std::string> journalFolder();
    // Makes this editor's lock file, or makes it again when it is no longer at its name.
    Status holdLockFile();
    // A name for a new journal of the file at path, never used before.
    std::string newName(const std::string& path);

    StateFolder folder_;
    WarningSink warn_;
    // This editor's id: its process id and a random part, in the names of its
    // lock file and journals, so that no editor before or after has it.
    std::string id_;
    std::string journalFolderPath_;
    fileio::UniqueFd journalFolderFd_;
    std::unique_ptr<fileio::HiddenFile> lock_;  // held, at lockName_, while the editor runs
    std::string lockName_;
    std::map<std::string, std::unique_ptr<Journal>> following_;
    std::uint64_t named_ = 0;
};

// Whether the editor that wrote the journal named journalName (in the
// journals folder of folder) still runs: it holds the lock of its lock file.
// Looking takes no lock that anybody else could meet but for a moment, and
// then only a shared one.
bool EditorRuns(const StateFolder& folder, std::string_view journalName);

// A journal that a running editor holds: unsaved changes to file.
struct HeldJournal {
    std::string file;
    long editorPid = 0;    // the process id of the editor that holds it
    timespec changed{};    // when it last took a change
};

// Every journal of the user's in the state folder whose editor runs (this
// one's too, when it has any), in the order of their files' paths. Nothing
// is locked, and nothing is changed.
std::vector<HeldJournal> JournalsOfRunningEditors(const StateFolder& folder);

// At start: every journal in the state folder whose editor is gone becomes a
// recovery file (RecoverText), which is recorded; only then, once the
// recovery file and the record are on disk, the journal goes. One line each,
// in the order of their files' paths: "发现恢复文件: {}" (the recovery file),
// "无法重建未保存的修改: {}" (the file's path: its journal relies on the
// file, which has changed or gone, or cannot be read) or "无法写入恢复文件:
// {}" (why): then the journal is set aside (StateFolder::SetAside), said this
// once. A journal that holds no change acknowledged to anyone, whose text is
// what its file holds now, or that ends with the mark of a save whose text
// the file holds, goes without a word; one of a format this editor does not
// know, or another user's, is left alone. A journal's copy of its file goes
// with it, and so does a copy whose journal is gone and whose editor is gone
// too. The lock files of editors gone go too.
std::vector<StartUpLine> RecoverJournals(const StateFolder& folder);
