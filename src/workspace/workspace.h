// The open buffers keyed by absolute path, the active buffer, the most-recently-used
// history, and the file-level operations the command shell asks for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "store/file_read.h"
#include "store/loaded_file.h"
#include "base/stop_check.h"
#include "editor/text_editor.h"
#include "workspace/recovery_record.h"
#include "workspace/save_decider.h"

class Bus;
class Journals;
class Manager;
class StateKeeper;

// One row of List().
struct Info {
    std::string Path;
    std::string Name;
    bool Modified = false;
    bool Active = false;
};

enum class WithLog { No, Yes };

// What a start or a load has to tell the person of text that earlier runs
// could not keep: its lines, and the entries of the record of recovery files
// that they name, to be marked named once the lines are out.
struct RecoveryNotices {
    std::vector<std::string> lines;
    std::unordered_set<std::string> said;  // the lines, to say none twice
    std::vector<RecoveryEntry> recorded;
};

// What became of one modified buffer's text when the editor was made to end.
struct Recovery {
    std::string Source;         // the buffer's path
    Result<std::string> Saved;  // the recovery file's absolute path, or why it is missing
};

class Workspace {
public:
    // bus and decider may be null: then nothing is published, and closing never asks.
    // checkStop is asked during long work that Ctrl-C or a termination stops
    // (the load of a large file, a directory walk); its error is what that
    // work then fails with. journals may be null: then no buffer has a
    // journal, and recovery files have no state folder to fall back on.
    Workspace(std::string baseDir, Bus* bus, StateKeeper& keeper, Manager& logger, SaveDecider* decider,
              StopCheck checkStop = NeverStop, Journals* journals = nullptr);

    // The directory every relative path is read against (path::Resolve).
    const std::string& BaseDir() const;

    // Opens the file into a buffer, or returns to it if it is open, and makes it
    // active. A missing file gives an empty buffer marked modified. Fails with
    // "路径不能为空", "无法打开目录: {}", "不是普通文件: {}" (a device or a
    // pipe), the system's error, or the error of checkStop when it says stop
    // while the file is read or cut into lines (then no buffer is opened).
    Result<TextEditor*> Load(std::string_view path);
    // A new buffer for a file that does not exist yet, holding only "# log" with
    // logging on when withLog is Yes. Fails with "路径不能为空", or with
    // "文件已存在: {}" when a file, a directory or an open buffer is there already.
    Result<TextEditor*> Init(std::string_view path, WithLog withLog);
    // Makes an open buffer active; fails with "文件未打开: {}" (path as given).
    Status Edit(std::string_view path);
    // Writes the named buffer, or the active one when path is empty. When the
    // file on disk is no longer the one the buffer was loaded from or last
    // saved to (or one has appeared where none was), the decider is asked
    // first; no fails with "已取消". A device, a pipe or a socket now at the
    // path (a link to /dev/null, say), or a directory where the buffer's
    // file was, would swallow the text or take none: the save is refused
    // with "不是普通文件: {}" (the absolute path) before anything is written.
    Status Save(std::string_view path);
    // Writes every open buffer as Save does, stopping at the first failure.
    Status SaveAll();
    // Closes the named buffer, or the active one, asking first when it is modified.
    Status Close(std::string_view path);
    // The person has answered that the unsaved changes of the buffer at path
    // (absolute) need not be kept: its journal goes. It stays open and modified.
    void DiscardJournal(const std::string& path);
    // The editor ends without keeping what is unsaved (the end of a script):
    // every journal goes.
    void DiscardJournals();
    // Whether another running editor holds unsaved changes to the file at
    // path (absolute) in its journal.
    bool EditedElsewhere(const std::string& path) const;
    // One row per open buffer, in path order.
    std::vector<Info> List() const;
    // Fails with "没有活动文件" or "活动文件不存在".
    Result<TextEditor*> ActiveEditor() const;
    Status Undo();
    Status Redo();
    // The tree of path, or of the base directory when path is empty.
    Result<std::string> DirTree(std::string_view path) const;
    // Publishes one command event stamped with the current local time.
    void PublishCommand(std::string name, std::string raw, std::string file);

    // Writes the state file: open buffers, their flags, the active one, the logged files.
    Status Persist() const;
    // Reads the state file back; a missing file is no error. A file too big
    // for the memory left is skipped; memory that runs out elsewhere throws
    // std::bad_alloc for the start's frame.
    Status Restore();

    // For an editor that must end at once: writes the text of every modified
    // buffer to a recovery file (see WriteRecoveryFile: beside its own file,
    // NAME.save, NAME.save.1, ..., or in the state folder where it cannot
    // stand there), records it, and lets its journal go once it is synced; a
    // journal whose recovery file could not be written stays, synced, for the
    // next start. A file under a recovery name is never torn, and one that
    // cannot be written whole is not there at all. One entry per modified
    // buffer, in path order; a file that cannot be written does not stop the
    // others. The buffers stay modified. Those in skip (answered no) are left out.
    std::vector<Recovery> Recover(const std::set<std::string>& skip = {}) const;

    // At start, after Restore, what the person must hear of unsaved text that
    // an earlier run could not keep in its files, one line each, each named
    // once. First the journals and the copies of cut-short saves that editors
    // gone left are made recovery files and recorded (RecoverLeftovers), then
    // the record's entries not named yet are named: every one of them when
    // everyFile (a start at a terminal, where a person reads it), else only
    // those of the files just restored; "发现恢复文件: {}" for each recovery
    // file still there, and the words of each notice of what could not be
    // recovered. Then those RecoveryFilesFound finds. The entries named are
    // to be marked named (Named) once the lines are out.
    RecoveryNotices RecoverAtStart(bool everyFile);
    // At a load of the file at path (absolute): the record's entries of that
    // file not named yet, as RecoverAtStart names them.
    RecoveryNotices RecoveryNoticesFor(const std::string& path) const;
    // The lines of notices are out: their entries are named, and no start or
    // load names them again. Memory that runs out (std::bad_alloc) costs the
    // mark, and the same lines are said again later.
    void Named(const RecoveryNotices& notices) const;

    // The recovery files (NAME.save, NAME.save.N) an earlier run left beside
    // the open buffers' files that are not older than the file, or whose file is
    // missing: what a crash left for the person to look at. In path order.
    std::vector<std::string> RecoveryFilesFound() const;

    // Whether the open buffers and the history agree: the history holds each
    // open buffer exactly once and nothing else, the active buffer is its
    // front (none active only when none is open), each buffer sits under its
    // own path and has its file on disk recorded, and each keeps its own
    // invariants. Fails with a message naming
    // the fault; linear in the size of the buffers, for tests.
    Status CheckInvariants() const;

private:
    // Load, asking checkStop whether to stop.
    Result<TextEditor*> load(std::string_view path, const StopCheck& checkStop);
    Result<std::string> resolvePath(std::string_view path) const;
    // Writes the buffer into the file checked (see fileio::SaveHelp);
    // the identity of the file written.
    Result<fileio::FileIdentity> saveEditor(const TextEditor& editor,
                                            std::optional<fileio::FileIdentity> checked) const;
    // saveEditor, then the buffer is no longer modified.
    Status store(TextEditor& editor);
    // The named buffer, or the active one when path is empty. Fails with
    // "没有活动文件", the path rule's errors, or "文件未打开: {}" (path as given).
    Result<TextEditor*> targetEditor(std::string_view path) const;
    TextEditor* find(const std::string& absPath) const;
    // loaded: the bytes the buffer was built from, for its journal (null for
    // a buffer made from lines).
    TextEditor* adopt(const std::string& absPath, std::unique_ptr<TextEditor> editor, bool enableLog,
                      const fileio::FileIdentity& onDisk, std::shared_ptr<const fileio::LoadedFile> loaded);
    // Refuses to write into what is no longer a regular file.
    Status refuseNonRegular(const TextEditor& editor) const;
    // Asks before writing over a file that changed on disk since the buffer
    // met it; the file the save may then write into (none when it cannot be
    // looked at: the save reports that itself).
    Result<std::optional<fileio::FileIdentity>> confirmOverwrite(const TextEditor& editor) const;
    // The overwrite question; no fails with "已取消".
    Status askOverwrite(const TextEditor& editor) const;
    void setActive(const std::string& absPath);
    void touchHistory(const std::string& absPath);
    void removeFromHistory(const std::string& absPath);

    std::string baseDir_;
    std::map<std::string, std::unique_ptr<TextEditor>> editors_;
    // For each open buffer, the file on disk as it was when the buffer was
    // loaded from it or last saved to it (or that there was none).
    std::map<std::string, fileio::FileIdentity> onDisk_;
    std::string active_;
    std::vector<std::string> history_;  // most recently activated first
    Bus* bus_;
    StateKeeper& keeper_;
    Manager& logger_;
    SaveDecider* decider_;
    StopCheck checkStop_;
    Journals* journals_;
    // The directories where saves of this run made hidden files, recorded
    // in the state folder once each.
    mutable std::set<std::string> hiddenFileDirs_;
};
