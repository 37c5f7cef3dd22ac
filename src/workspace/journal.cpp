#include "workspace/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/background_sync.h"
#include "base/checksum.h"
#include "base/decimal.h"
#include "store/directory.h"
#include "store/file_read.h"
#include "store/file_handle.h"
#include "store/mapped_appender.h"
#include "base/path.h"
#include "store/system_calls.h"
#include "workspace/journal_format.h"

namespace {

// Every journal of the file at path starts with this, so that a look for the
// journals of one file need not read the others.
std::string namePrefix(std::string_view path) {
    return fmt::format("{:016x}-", checksum::Of(path));
}

// The id of the editor that wrote the journal named name: what lies between
// the prefix and the last "-N.journal". Empty for a name of another form.
std::string_view editorOf(std::string_view name) {
    constexpr std::size_t kPrefixSize = 17;
    if (name.size() <= kPrefixSize + kJournalSuffix.size() || !name.ends_with(kJournalSuffix))
        return {};
    name = name.substr(kPrefixSize, name.size() - kPrefixSize - kJournalSuffix.size());
    const auto dash = name.rfind('-');
    return dash == std::string_view::npos ? std::string_view() : name.substr(0, dash);
}

// An id no editor before or after this one has: the process id, which no
// running editor shares, and a random part, which no editor gone shares.
std::string newEditorId() {
    std::uint32_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format("{}.{:08x}", ::getpid(), random);
}

// Whether nobody holds the lock of the file at path exclusively: its editor
// is gone. A missing file is an editor gone too; one that cannot be looked at
// counts as running (nothing is ever taken that may be in use). Only a shared
// lock is tried, for a moment: two looking at once never stop each other.
bool lockIsFree(const std::string& path) {
    auto file = sys::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!file)
        return file.error().code == ENOENT;
    return static_cast<bool>(sys::Lock(file->Get(), LOCK_SH | LOCK_NB, path));
}

// The journal at path, open for reading, when it is the user's own regular
// file: what another user put there is never taken for a journal.
struct OwnJournal {
    fileio::UniqueFd fd;
    struct stat info;
};
std::optional<OwnJournal> ownJournal(const std::string& path) {
    auto file = sys::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!file)
        return std::nullopt;
    auto info = sys::Fstat(file->Get(), path);
    if (!info || !S_ISREG(info->st_mode) || info->st_uid != ::geteuid())
        return std::nullopt;
    return OwnJournal{std::move(*file), *info};
}

}  // namespace

bool EditorRuns(const StateFolder& folder, std::string_view journalName) {
    const auto editor = editorOf(journalName);
    auto dir = folder.Find(kEditorFolder);
    if (editor.empty() || !dir)
        return !editor.empty();
    return !lockIsFree(path::Join(*dir, fmt::format("{}{}", editor, kEditorSuffix)));
}

std::vector<HeldJournal> JournalsOfRunningEditors(const StateFolder& folder) {
    std::vector<HeldJournal> held;
    const auto journals = folder.FilesIn(kJournalFolder, kJournalSuffix);
    for (const auto& entryName : journals.names) {
        if (!EditorRuns(folder, entryName))
            continue;
        const std::string name = path::Join(journals.dir, entryName);
        auto file = ownJournal(name);
        if (!file)
            continue;
        const struct stat& info = file->info;
        // Its path comes first, after the header: a megabyte holds any path.
        std::string head(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), std::size_t{1} << 20), '\0');
        auto got = sys::ReadAt(file->fd.Get(), head.data(), head.size(), 0, name);
        if (!got)
            continue;
        head.resize(*got);
        std::string path = journal::PathOf(head);
        if (path.empty())
            continue;
        const auto editor = editorOf(entryName);
        const auto pid = parseDecimal(editor.substr(0, editor.find('.')));
        held.push_back({std::move(path), pid ? static_cast<long>(*pid) : 0, info.st_mtim});
    }
    std::sort(held.begin(), held.end(), [](const HeldJournal& a, const HeldJournal& b) { return a.file < b.file; });
    return held;
}

// --- One buffer's journal ---

// Follows one buffer. Its journal file is made at its first change, holding
// the path, the text the changes start from and that change; each later
// change is appended as one record, written whole before the command goes
// on. The journal replays on a buffer rebuilt from its base, whose undo
// history holds only the journal's own changes: an undo (or redo) that
// reaches past them starts the journal again from the text it leaves.
//
// Everything a change needs that can run out of memory is made before the
// buffer changes (Coming): the record, or a whole new journal under no name.
// Once the buffer has changed (Changed), the record is copied in, or the new
// journal named, and nothing is allocated: the change is journaled, or it
// was never made. A journal that cannot be written (a full disk) stays whole
// up to its last good record; the records it could not take wait in memory,
// in order, and go in first once it can take them again. Where they cannot
// wait (more than kQueued of them, or a change no record tells), each
// change tries a new journal of the whole text instead.
class Journals::Journal final : public ChangeListener {
public:
    Journal(Journals& owner, std::string path, std::shared_ptr<const fileio::LoadedFile> loaded)
        : owner_(owner), path_(std::move(path)), loaded_(std::move(loaded)) {}

    // The file stays, for the next start, unless removed first: without the
    // zeros of the space made ahead, and on disk.
    ~Journal() override {
        fresh_.reset();
        if (!file_)
            return;
        Flush();
        background_sync::Unwatch(file_->Path().c_str());
        file_->Trim();
        (void)file_->Sync();
    }

    void Coming(const TextEditor& editor, const Change& change) override {
        plan_ = Plan::None;
        fresh_.reset();
        sayUnsaid();
        record_.clear();
        const bool withinHistory = (change.kind != Change::Kind::Undo || undoable_ > 0) &&
                                   (change.kind != Change::Kind::Redo || redoable_ > 0);
        if (file_ && !lost_ && withinHistory) {
            journal::AppendChangeRecord(record_, change);
            // Room to keep it waiting, should the journal not take it.
            if (record_.size() <= kQueuedAhead && queued_.size() + record_.size() <= kQueued)
                queued_.reserve(queued_.size() + record_.size());
            plan_ = Plan::Append;
            return;
        }
        auto fresh = start(editor, change);
        if (!fresh) {
            // No journal takes this change: the one on disk, if any, falls behind.
            warn(fresh.error());
            return;
        }
        fresh_ = std::move(*fresh);
        plan_ = Plan::Start;
    }

    void Changed(const TextEditor&, const Change& change) override {
        loaded_.reset();
        const Plan plan = std::exchange(plan_, Plan::None);
        switch (plan) {
        case Plan::Append:
            count(change);
            return append();
        case Plan::Start:
            return takeFresh();
        case Plan::None:
            lost_ = file_ != nullptr;
            return;
        }
    }

    // The records waiting for the journal go in, if it takes them now: they
    // are older than anything lost, so they belong in it whatever follows.
    void Flush() noexcept {
        if (file_ && !queued_.empty() && file_->Append(queued_) == 0)
            queued_.clear();
    }

    void Saving(const TextEditor& editor) {
        if (!file_ || lost_ || !queued_.empty())
            return;
        checksum::Running sum;
        std::uint64_t size = 0;
        editor.ForEachChunk([&](std::string_view piece) {
            sum.Add(piece);
            size += piece.size();
        });
        // A mark that cannot be written costs nothing but the false alarm it
        // would spare: the journal still holds every change.
        if (file_->Append(journal::SavingRecord({size, sum.Value()})) == 0)
            (void)file_->Sync();
    }

    // The journal file goes, and the copy its base names; a later change
    // starts a new one from the text as it is then.
    void Remove() {
        loaded_.reset();
        plan_ = Plan::None;
        fresh_.reset();
        queued_ = {};
        lost_ = false;
        undoable_ = redoable_ = 0;
        if (!file_)
            return;
        // No longer synced: a journal that is gone needs no disk, and an
        // editor that saves and ends waits for none on its account.
        background_sync::Unwatch(file_->Path().c_str());
        (void)sys::Remove(file_->Path());
        forgetCopy();
        file_.reset();
    }

    std::string FileName() const { return file_ ? file_->Path() : std::string(); }

private:
    enum class Plan { None, Append, Start };

    // How much may wait for a journal that cannot be written, in all and
    // (room made ahead at each change) in one record.
    static constexpr std::size_t kQueued = std::size_t{16} << 20;
    static constexpr std::size_t kQueuedAhead = std::size_t{64} << 10;

    // The copy a journal being started names: its name goes again unless the
    // journal is started.
    struct CopyName {
        std::string path;
        ~CopyName() {
            if (!path.empty())
                (void)sys::Remove(path);
        }
    };

    void forgetCopy() {
        if (!copy_.empty())
            (void)sys::Remove(copy_);
        copy_.clear();
    }

    // A new journal, written whole under a hidden name, waiting for the
    // change it is made for.
    struct Fresh {
        fileio::HiddenFile temp;
        std::unique_ptr<fileio::MappedAppender> file;
        bool takesTheChange = true;  // else its base is the text after the change
        CopyName copy;               // the copy of the loaded bytes its base names, if any
        ~Fresh() {
            if (file)
                background_sync::Unwatch(file->Path().c_str());
        }
    };

    // A new journal for the change to come: its path, then the text the
    // changes start from (the bytes loaded, the lines as they are, or for an
    // undo or redo, which a new journal has no history for, the lines it
    // will leave), under a hidden name; it takes the place of the journal on
    // disk, if any, once the change is made. The bytes of a large file are
    // kept in a copy beside the journal, named after it.
    Result<std::unique_ptr<Fresh>> start(const TextEditor& editor, const Change& change) {
        TRY_ASSIGN(auto dir, owner_.journalFolder());
        auto fresh = std::make_unique<Fresh>();
        if (int failed = fresh->temp.Create(dir, O_RDWR); failed != 0)
            return FailOs("open", dir, failed);
        const int fd = fresh->temp.Fd();
        const bool beyondHistory = change.kind == Change::Kind::Undo || change.kind == Change::Kind::Redo;
        const bool fromLoaded = loaded_ && !beyondHistory;
        const std::string_view loaded = fromLoaded ? loaded_->Bytes() : std::string_view();
        std::string name = file_ ? file_->Path() : path::Join(dir, owner_.newName(path_));
        if (fromLoaded && loaded.size() > kBlockLimit && !file_) {
            fresh->copy.path = name.substr(0, name.size() - kJournalSuffix.size()).append(kCopySuffix);
            if (!loaded_->KeepCopyAt(fresh->copy.path))
                fresh->copy.path.clear();
        }
        TRY(writeAll(fd, journal::Header() + journal::Record(journal::Kind::Path, path_), dir));
        if (fromLoaded && loaded.size() <= kBlockLimit) {
            TRY(writeBlock(fd, loaded, dir));
        } else if (fromLoaded) {
            TRY_ASSIGN(const auto hash, hashOf(*loaded_));
            TRY(writeAll(fd,
                         fresh->copy.path.empty()
                             ? journal::Record(journal::Kind::Hashed, journal::HashedPayload(loaded.size(), hash))
                             : journal::Record(journal::Kind::Copied,
                                               journal::CopiedPayload(loaded.size(), hash, fresh->copy.path)),
                         dir));
        } else if (beyondHistory) {
            TRY(writeLines(fd, dir, [&](const LineSink& sink) { (void)editor.ForEachLineAfter(change.kind, sink); }));
        } else {
            TRY(writeLines(fd, dir, [&](const LineSink& sink) { (void)editor.ForEachLine(1, 0, sink); }));
        }
        fresh->takesTheChange = !beyondHistory;
        if (fresh->takesTheChange)
            journal::AppendChangeRecord(record_, change);

        // Named now where it has no name, so that naming it later allocates nothing.
        if (int failed = fresh->temp.TakeHiddenName(); failed != 0)
            return FailOs("link", dir, failed);
        auto end = sys::Seek(fd, 0, SEEK_CUR, dir);
        if (!end)
            return FailOs("open", dir, end.error().code);
        fileio::UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!kept.IsOpen())
            return FailOs("open", dir, errno);
        fresh->file = std::make_unique<fileio::MappedAppender>(std::move(name), *end, std::move(kept));
        TRY(background_sync::Watch(fresh->file->Path().c_str()));
        return fresh;
    }

    // The change is made: the fresh journal takes it and its name.
    void takeFresh() {
        auto fresh = std::move(fresh_);
        const std::string& name = fresh->file->Path();
        int failed = fresh->takesTheChange ? fresh->file->Append(record_) : 0;
        const char* step = "write";
        if (failed == 0) {
            failed = file_ ? fresh->temp.Replace(name) : fresh->temp.LinkAs(name);
            step = file_ ? "rename" : "link";
        }
        if (failed != 0) {
            lost_ = file_ != nullptr;
            return fallBehind(step, name, failed);
        }
        // Its editor's lock file tells that it runs; the journal itself keeps no lock.
        (void)sys::Lock(fresh->temp.Fd(), LOCK_UN, {});
        (void)fresh->temp.Close();
        fresh->file->Named();
        if (file_)
            background_sync::Unwatch(file_->Path().c_str());
        file_ = std::move(fresh->file);
        queued_.clear();
        lost_ = false;
        // A journal started again no longer names the copy of the one before.
        forgetCopy();
        copy_ = std::exchange(fresh->copy.path, {});
        warned_ = false;
        undoable_ = fresh->takesTheChange ? 1 : 0;
        redoable_ = 0;
        background_sync::NameAdded(owner_.journalFolderFd_.Get());
        background_sync::Written();
    }

    // The record of the change just made, after those waiting, if any.
    void append() {
        const bool behind = !queued_.empty();
        int failed = behind ? file_->Append(queued_) : 0;
        if (failed == 0) {
            queued_.clear();
            failed = file_->Append(record_);
        }
        if (failed == 0) {
            if (behind)
                warned_ = false;  // caught up: a later failure is said again
            background_sync::Written();
            return;
        }
        // Kept waiting where room was made for it; else, or when the journal
        // is no longer at its name to take it, only a new journal can catch up.
        if (failed != ENOENT && failed != ESTALE && queued_.capacity() - queued_.size() >= record_.size())
            queued_.append(record_);
        else
            lost_ = true;
        fallBehind("write", file_->Path(), failed);
    }

    void count(const Change& change) {
        switch (change.kind) {
        case Change::Kind::Undo:
            --undoable_;
            ++redoable_;
            break;
        case Change::Kind::Redo:
            --redoable_;
            ++undoable_;
            break;
        default:
            ++undoable_;
            redoable_ = 0;
            break;
        }
    }

    // The hash of a loaded file's bytes, read as a scan reads them (from the
    // file they are mapped from, faster than through the mapping).
    static Result<std::uint64_t> hashOf(const fileio::LoadedFile& loaded) {
        checksum::Running sum;
        auto reader = loaded.Reader();
        for (;;) {
            TRY_ASSIGN(auto piece, reader());
            if (piece.empty())
                return sum.Value();
            sum.Add(piece);
        }
    }

    static Status writeAll(int fd, std::string_view bytes, const std::string& shownPath) {
        if (int failed = fileio::WriteFully(fd, bytes, shownPath); failed != 0)
            return FailOs("write", shownPath, failed);
        return {};
    }

    // The loaded bytes as the base, without a copy of them.
    static Status writeBlock(int fd, std::string_view block, const std::string& shownPath) {
        const std::string head = journal::RecordHead(journal::Kind::Block, block.size());
        checksum::Running sum;
        sum.Add(head);
        sum.Add(block);
        std::string tail;
        journal::PutU64(tail, sum.Value());
        TRY(writeAll(fd, head, shownPath));
        TRY(writeAll(fd, block, shownPath));
        return writeAll(fd, tail, shownPath);
    }

    using LineSink = std::function<void(std::string_view)>;

    // Lines as the base: measured first, for the record's head, then handed
    // out in pieces of about a megabyte, never joined whole. eachLine hands
    // every line to its sink, and the same lines each time.
    static Status writeLines(int fd, const std::string& shownPath,
                             const std::function<void(const LineSink&)>& eachLine) {
        std::uint64_t size = 8;
        std::uint64_t count = 0;
        eachLine([&](std::string_view line) {
            size += 8 + line.size();
            ++count;
        });
        checksum::Running sum;
        std::string pending = journal::RecordHead(journal::Kind::Lines, size);
        journal::PutU64(pending, count);
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        int failed = 0;
        auto flush = [&] {
            sum.Add(pending);
            if (failed == 0)
                failed = fileio::WriteFully(fd, pending, shownPath);
            pending.clear();
        };
        eachLine([&](std::string_view line) {
            journal::PutU64(pending, line.size());
            if (pending.size() + line.size() > kPiece) {
                flush();
                sum.Add(line);
                if (failed == 0)
                    failed = fileio::WriteFully(fd, line, shownPath);
                return;
            }
            pending.append(line);
        });
        flush();
        journal::PutU64(pending, sum.Value());
        if (failed == 0)
            failed = fileio::WriteFully(fd, pending, shownPath);
        if (failed != 0)
            return FailOs("write", shownPath, failed);
        return {};
    }

    // The journal could not take a change that is made: what it has stays.
    // Said at once, or, when memory runs out for the words, at the next change.
    void fallBehind(const char* step, const std::string& file, int errnum) noexcept {
        if (RanOutOfMemory([&] { warn(OsError(step, file, errnum)); }))
            unsaid_ = {step, errnum};
    }

    void sayUnsaid() {
        if (unsaid_.step == nullptr)
            return;
        warn(OsError(unsaid_.step, owner_.journalFolderPath_, unsaid_.errnum));
        unsaid_ = {};
    }

    void warn(const Error& error) {
        if (warned_)
            return;
        owner_.warn_(fmt::format("[journal warning] {}; the newest changes are not protected", error.message));
        warned_ = true;
    }

    Journals& owner_;
    const std::string path_;
    // The bytes the buffer was built from, while its text is still theirs.
    std::shared_ptr<const fileio::LoadedFile> loaded_;
    // The journal on disk, at its name, or none.
    std::unique_ptr<fileio::MappedAppender> file_;
    std::string copy_;  // the copy of the loaded bytes the journal's base names, if any
    // Records of changes made that the journal on disk could not take yet.
    std::string queued_;
    // The buffer has changes the journal on disk lacks and no record waits
    // for: only a journal of the whole text can catch up.
    bool lost_ = false;
    // What the change announced to Coming needs once it is made.
    Plan plan_ = Plan::None;
    std::unique_ptr<Fresh> fresh_;
    std::string record_;
    // How many of the journal's changes an undo, or a redo, would meet.
    std::int64_t undoable_ = 0;
    std::int64_t redoable_ = 0;
    bool warned_ = false;  // since the last journal that worked
    struct {
        const char* step = nullptr;
        int errnum = 0;
    } unsaid_;
};

// --- The journals of this editor ---

Journals::Journals(StateFolder folder, WarningSink warn)
    : folder_(std::move(folder)), warn_(std::move(warn)), id_(newEditorId()) {}

Journals::~Journals() {
    following_.clear();
    background_sync::UnwatchDir(journalFolderFd_.Get());
    // Its journals are now any start's to recover.
    if (!lockName_.empty())
        (void)sys::Remove(lockName_);
}

// The folder of journals, made when missing, and kept open for the syncs
// that make new names in it last; the timer that syncs them, started.
Result<std::string> Journals::journalFolder() {
    TRY_ASSIGN(auto dir, folder_.Make(kJournalFolder));
    if (journalFolderPath_ != dir) {
        TRY_ASSIGN(auto opened, sys::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        background_sync::UnwatchDir(journalFolderFd_.Get());
        journalFolderFd_ = std::move(opened);
        journalFolderPath_ = dir;
    }
    TRY(holdLockFile());
    TRY(background_sync::Start());
    return dir;
}

Status Journals::holdLockFile() {
    if (!lockName_.empty()) {
        auto named = sys::Lstat(lockName_);
        auto held = sys::Fstat(lock_->Fd(), lockName_);
        if (named && held && named->st_dev == held->st_dev && named->st_ino == held->st_ino)
            return {};
    }
    TRY_ASSIGN(auto dir, folder_.Make(kEditorFolder));
    // Locked before it has its name: nobody ever finds it at its name unlocked.
    auto lock = std::make_unique<fileio::HiddenFile>();
    if (int failed = lock->Create(dir); failed != 0)
        return FailOs("open", dir, failed);
    std::string name = path::Join(dir, fmt::format("{}{}", id_, kEditorSuffix));
    (void)sys::Remove(name);  // one of this editor's, gone from the folder it was made in
    // Not synced: after a power cut no editor runs, and a lock file lost with
    // it says so as well as one found unlocked.
    if (int failed = lock->LinkAs(name); failed != 0)
        return FailOs("link", name, failed);
    lock_ = std::move(lock);
    lockName_ = std::move(name);
    return {};
}

Result<std::string> Journals::CopyFolder() const {
    return folder_.Make(kJournalFolder);
}

std::string Journals::newName(const std::string& path) {
    return fmt::format("{}{}-{}{}", namePrefix(path), id_, ++named_, kJournalSuffix);
}

void Journals::Follow(TextEditor& editor, std::shared_ptr<const fileio::LoadedFile> loaded) {
    auto journal = std::make_unique<Journal>(*this, editor.Path(), std::move(loaded));
    auto& slot = following_[editor.Path()];
    if (slot)
        slot->Remove();
    slot = std::move(journal);
    editor.Listen(slot.get());
}

void Journals::Saving(const TextEditor& editor) {
    if (auto it = following_.find(editor.Path()); it != following_.end())
        it->second->Saving(editor);
}

void Journals::Settle(const std::string& path) {
    if (auto it = following_.find(path); it != following_.end())
        it->second->Remove();
}

void Journals::SettleAll() {
    for (auto& [path, journal] : following_)
        journal->Remove();
}

void Journals::Unfollow(const std::string& path) {
    if (auto it = following_.find(path); it != following_.end()) {
        it->second->Remove();
        following_.erase(it);
    }
}

void Journals::SyncAll() {
    for (auto& [path, journal] : following_)
        journal->Flush();
    background_sync::SyncNow();
}

bool Journals::Follows(const std::string& path) const {
    return following_.contains(path);
}

std::string Journals::JournalOf(const std::string& path) const {
    auto it = following_.find(path);
    return it == following_.end() ? std::string() : it->second->FileName();
}

bool Journals::HeldElsewhere(const std::string& path) const {
    const auto journals = folder_.FilesIn(kJournalFolder, kJournalSuffix);
    const std::string prefix = namePrefix(path);
    for (const auto& entryName : journals.names) {
        if (!entryName.starts_with(prefix))
            continue;
        const std::string name = path::Join(journals.dir, entryName);
        if (std::any_of(following_.begin(), following_.end(),
                        [&](const auto& one) { return one.second->FileName() == name; }))
            continue;
        // The journal itself is never locked here: a start that recovers it
        // at this moment must not find it taken.
        if (!EditorRuns(folder_, entryName))
            continue;
        auto file = ownJournal(name);
        if (!file)
            continue;
        std::string head(journal::kHeaderSize + journal::kRecordHeadSize + path.size() + journal::kChecksumSize, '\0');
        auto got = sys::ReadAt(file->fd.Get(), head.data(), head.size(), 0, name);
        if (got && *got == head.size() && journal::PathOf(head) == path)
            return true;
    }
    return false;
}
