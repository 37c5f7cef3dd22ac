// A journal for every modified buffer, in the state folder, so that its text
// outlives a sudden end of the editor (kill -9, a crash, the out-of-memory
// killer, a power cut). Every change a command makes is with the kernel
// before the command says it succeeded (fileio::MappedAppender), and reaches
// the disk soon after without anyone waiting (background_sync). A running editor holds a lock on each of its journals: a
// journal whose lock can be taken belongs to an editor that is gone, and the
// next start turns it into a recovery file (RecoverJournals). The bytes of a
// journal are described in journal_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_handle.h"
#include "base/loaded_file.h"
#include "editor/text_editor.h"
#include "workspace/state_folder.h"

// Where the journals are in the state folder, and how their names end.
inline constexpr std::string_view kJournalFolder = "journals";
inline constexpr std::string_view kJournalSuffix = ".journal";
// A copy of a large file's bytes that a journal's base names is its
// journal's name with this suffix instead (journal_format.h, 'C').
inline constexpr std::string_view kCopySuffix = ".base";

class Journals {
public:
    // Takes one warning line ("[journal warning] ..."), without its line end,
    // when a buffer's journal cannot be made or written; the buffer's changes
    // go on, and its next change starts a journal again.
    using WarningSink = std::function<void(std::string_view line)>;

    Journals(StateFolder folder, WarningSink warn);
    // The journals stay where they are, synced: a buffer left modified
    // without an answer is still to be recovered.
    ~Journals();
    Journals(const Journals&) = delete;
    Journals& operator=(const Journals&) = delete;

    const StateFolder& Folder() const { return folder_; }

    // Follows the changes of a buffer just opened: its journal is made at its
    // first change. loaded: the bytes the buffer was built from
    // (TextEditor::FromBytes), or null for a buffer made from lines.
    void Follow(TextEditor& editor, std::shared_ptr<const fileio::LoadedFile> loaded);
    // The buffer's text is saved, or the person has answered that its changes
    // need not be kept: its journal goes, and its next change starts a new one.
    void Settle(const std::string& path);
    // The buffer is closed: its journal goes, and it is followed no more.
    void Unfollow(const std::string& path);
    // Syncs every journal now: for an editor about to end.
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

    // The folder of the journals, made when missing; the syncing timer started.
    Result<std::string> journalFolder();
    // A name for a new journal of the file at path, never used before in this run.
    std::string newName(const std::string& path);

    StateFolder folder_;
    WarningSink warn_;
    std::string journalFolderPath_;
    fileio::UniqueFd journalFolderFd_;
    std::map<std::string, std::unique_ptr<Journal>> following_;
    std::uint64_t named_ = 0;
};

// One line for the person, and the recovery file it names (empty when none).
struct StartUpLine {
    std::string text;
    std::string recoveryFile;
};

// At start: every journal in the state folder whose editor is gone becomes a
// recovery file (WriteRecoveryFile), which is recorded; only then, once the
// recovery file is synced, the journal goes. One line each, in the order of
// their files' paths: "发现恢复文件: {}" (the recovery file), or, when the
// journal stays, "无法重建未保存的修改: {}" (the file's path: its journal
// relies on the file, which has changed or gone, or cannot be read) or
// "无法写入恢复文件: {}" (why). A journal that holds no change acknowledged
// to anyone, or whose text is what its file holds now, goes without a word;
// one of a format this editor does not know is left alone. A journal's copy
// of its file goes with it, and so does a copy whose journal is gone and
// whose editor is gone too.
std::vector<StartUpLine> RecoverJournals(const StateFolder& folder);
