#include "workspace/journal.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/background_sync.h"
#include "base/checksum.h"
#include "base/directory.h"
#include "base/file_handle.h"
#include "base/hidden_file.h"
#include "base/mapped_appender.h"
#include "base/path.h"
#include "workspace/journal_format.h"

namespace {

// Every journal of the file at path starts with this, so that a look for the
// journals of one file need not read the others.
std::string namePrefix(std::string_view path) {
    return fmt::format("{:016x}-", checksum::Of(path));
}

}  // namespace

// --- One buffer's journal ---

// Follows one buffer. Its journal file is made at the first change, holding
// the path, the text the changes start from and that change; each later
// change is appended as one record, written whole before the command goes
// on. The journal replays on a buffer rebuilt from its base, whose undo
// history holds only the journal's own changes: an undo (or redo) that
// reaches past them starts the journal again from the text as it now is.
class Journals::Journal final : public ChangeListener {
public:
    Journal(Journals& owner, std::string path, std::shared_ptr<const fileio::LoadedFile> loaded)
        : owner_(owner), path_(std::move(path)), loaded_(std::move(loaded)) {}

    // The file stays, for the next start, unless removed first: without the
    // zeros of the space made ahead, and on disk.
    ~Journal() override {
        if (!file_)
            return;
        background_sync::Unwatch(file_->Fd());
        file_->Trim();
        (void)::fdatasync(file_->Fd());
    }

    void Changed(const TextEditor& editor, const Change& change) override {
        try {
            const bool beyondHistory = (change.kind == Change::Kind::Undo && undoable_ == 0) ||
                                       (change.kind == Change::Kind::Redo && redoable_ == 0);
            Status written = file_ && !beyondHistory ? append(change) : start(editor, change);
            loaded_.reset();
            if (!written)
                fail(written.error());
        } catch (const std::bad_alloc&) {
            loaded_.reset();
            fail(OutOfMemoryError());
        }
    }

    // The journal file goes, and the copy its base names; a later change
    // starts a new one from the text as it is then.
    void Remove() {
        loaded_.reset();
        if (!file_)
            return;
        // No longer synced: a journal that is gone needs no disk, and an
        // editor that saves and ends waits for none on its account.
        background_sync::Unwatch(file_->Fd());
        ::unlink(fileName_.c_str());
        forgetCopy();
        file_.reset();
        fileName_.clear();
    }

    const std::string& FileName() const { return fileName_; }

private:
    // A new journal file, written whole under no name and named only then,
    // so that no journal is ever seen without its path and base; one that
    // stands for this buffer already is replaced in one step.
    Status start(const TextEditor& editor, const Change& change) {
        TRY_ASSIGN(auto dir, owner_.journalFolder());
        fileio::HiddenFile temp;
        if (int failed = temp.Create(dir, O_RDWR); failed != 0)
            return FailOs("open", dir, failed);
        // Locked before it has a name: no start-up can take it for a journal
        // whose editor is gone.
        if (int failed = fileio::Lock(temp.Fd(), LOCK_EX | LOCK_NB); failed != 0)
            return FailOs("lock", dir, failed);

        const bool fromLoaded = loaded_ && change.kind != Change::Kind::Undo && change.kind != Change::Kind::Redo;
        const std::string_view loaded = fromLoaded ? loaded_->Bytes() : std::string_view();
        // The bytes of a large file are kept in a copy beside the journal,
        // named after it: the journal's name is chosen first.
        std::string name = fileName_;
        CopyName copy;
        if (fromLoaded && loaded.size() > kBlockLimit && !file_) {
            name = freeName(dir);
            copy.path = name.substr(0, name.size() - kJournalSuffix.size()).append(kCopySuffix);
            if (!loaded_->KeepCopyAt(copy.path))
                copy.path.clear();
        }
        const auto version = copy.path.empty() ? journal::kVersion : journal::kCopyVersion;
        TRY(writeAll(temp.Fd(), journal::Header(version) + journal::Record(journal::Kind::Path, path_), dir));
        if (fromLoaded && loaded.size() <= kBlockLimit) {
            TRY(writeBlock(temp.Fd(), loaded, dir));
        } else if (fromLoaded) {
            TRY_ASSIGN(const auto hash, hashOf(*loaded_));
            if (!copy.path.empty())
                TRY(writeAll(temp.Fd(),
                             journal::Record(journal::Kind::Copied,
                                             journal::CopiedPayload(loaded.size(), hash, copy.path)),
                             dir));
            else
                TRY(writeAll(temp.Fd(),
                             journal::Record(journal::Kind::Hashed, journal::HashedPayload(loaded.size(), hash)),
                             dir));
        } else {
            TRY(writeLines(temp.Fd(), editor, dir));
        }
        if (fromLoaded)
            TRY(writeAll(temp.Fd(), journal::ChangeRecord(change), dir));

        // Kept open past the hidden file, for the records to come.
        fileio::UniqueFd kept(::fcntl(temp.Fd(), F_DUPFD_CLOEXEC, 0));
        const off_t end = ::lseek(temp.Fd(), 0, SEEK_CUR);
        if (!kept.IsOpen() || end < 0)
            return FailOs("open", dir, errno);
        TRY(background_sync::Watch(kept.Get()));
        const int failed = file_ ? temp.Replace(name) : !copy.path.empty() ? temp.LinkAs(name)
                                                                            : linkFirstFree(temp, dir, name);
        if (failed != 0) {
            background_sync::Unwatch(kept.Get());
            return FailOs(file_ ? "rename" : "link", name, failed);
        }
        if (file_)
            background_sync::Unwatch(file_->Fd());
        file_ = std::make_unique<fileio::MappedAppender>(std::move(kept), end, name);
        fileName_ = std::move(name);
        // A journal started again no longer names the copy of the one before.
        forgetCopy();
        copy_ = std::move(copy.path);
        copy.path.clear();
        undoable_ = fromLoaded ? 1 : 0;
        redoable_ = 0;
        warned_ = false;
        background_sync::NameAdded(owner_.journalFolderFd_.Get());
        background_sync::Written();
        return {};
    }

    // The copy a journal being started names: its name goes again unless the
    // journal is started.
    struct CopyName {
        std::string path;
        ~CopyName() {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    };

    void forgetCopy() {
        if (!copy_.empty())
            ::unlink(copy_.c_str());
        copy_.clear();
    }

    // A name for a new journal whose copy's name is free too.
    std::string freeName(const std::string& dir) {
        std::string name;
        for (int tries = 0; tries < 100; ++tries) {
            name = path::Join(dir, owner_.newName(path_));
            const std::string copy = name.substr(0, name.size() - kJournalSuffix.size()).append(kCopySuffix);
            struct stat info {};
            if (::lstat(name.c_str(), &info) != 0 && ::lstat(copy.c_str(), &info) != 0)
                break;
        }
        return name;
    }

    // Names the new journal; 0 or the errno of the last try.
    int linkFirstFree(fileio::HiddenFile& temp, const std::string& dir, std::string& name) {
        for (int tries = 0;; ++tries) {
            name = path::Join(dir, owner_.newName(path_));
            const int failed = temp.LinkAs(name);
            // EEXIST: a journal of an editor gone long ago that had this process's number.
            if (failed != EEXIST || tries == 100)
                return failed;
        }
    }

    // One change, appended as one record.
    Status append(const Change& change) {
        // One buffer for every record: a script of many edits allocates nothing per edit.
        record_.clear();
        journal::AppendChangeRecord(record_, change);
        TRY(file_->Append(record_));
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
        background_sync::Written();
        return {};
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
        if (int failed = fileio::WriteFully(fd, bytes); failed != 0)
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

    // The buffer's lines as the base: measured first, for the record's head,
    // then handed out in pieces of about a megabyte, never joined whole.
    static Status writeLines(int fd, const TextEditor& editor, const std::string& shownPath) {
        std::uint64_t size = 8;
        (void)editor.ForEachLine(1, 0, [&](std::string_view line) { size += 8 + line.size(); });
        checksum::Running sum;
        std::string pending = journal::RecordHead(journal::Kind::Lines, size);
        journal::PutU64(pending, static_cast<std::uint64_t>(editor.LineCount()));
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        int failed = 0;
        auto flush = [&] {
            sum.Add(pending);
            if (failed == 0)
                failed = fileio::WriteFully(fd, pending);
            pending.clear();
        };
        (void)editor.ForEachLine(1, 0, [&](std::string_view line) {
            journal::PutU64(pending, line.size());
            if (pending.size() + line.size() > kPiece) {
                flush();
                sum.Add(line);
                if (failed == 0)
                    failed = fileio::WriteFully(fd, line);
                return;
            }
            pending.append(line);
        });
        flush();
        journal::PutU64(pending, sum.Value());
        if (failed == 0)
            failed = fileio::WriteFully(fd, pending);
        if (failed != 0)
            return FailOs("write", shownPath, failed);
        return {};
    }

    // A journal that cannot be written whole goes: one with a hole would
    // rebuild a text that never was. The next change tries a new one.
    void fail(const Error& error) {
        Remove();
        if (warned_)
            return;
        warned_ = true;
        owner_.warn_(fmt::format("[journal warning] {}", error.message));
    }

    Journals& owner_;
    const std::string path_;
    // The bytes the buffer was built from, while its text is still theirs.
    std::shared_ptr<const fileio::LoadedFile> loaded_;
    std::unique_ptr<fileio::MappedAppender> file_;
    std::string fileName_;
    std::string copy_;  // the copy of the loaded bytes the journal's base names, if any
    std::string record_;
    // How many of the journal's changes an undo, or a redo, would meet.
    std::int64_t undoable_ = 0;
    std::int64_t redoable_ = 0;
    bool warned_ = false;  // since the last journal that worked
};

// --- The journals of this editor ---

Journals::Journals(StateFolder folder, WarningSink warn) : folder_(std::move(folder)), warn_(std::move(warn)) {}

Journals::~Journals() {
    following_.clear();
    background_sync::Unwatch(journalFolderFd_.Get());
}

// The folder of journals, made when missing, and kept open for the syncs
// that make new names in it last; the timer that syncs them, started.
Result<std::string> Journals::journalFolder() {
    TRY_ASSIGN(auto dir, folder_.Make(kJournalFolder));
    if (journalFolderPath_ != dir) {
        fileio::UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.IsOpen())
            return FailOs("open", dir, errno);
        background_sync::Unwatch(journalFolderFd_.Get());
        journalFolderFd_ = std::move(opened);
        journalFolderPath_ = dir;
    }
    TRY(background_sync::Start());
    return dir;
}

Result<std::string> Journals::CopyFolder() const {
    return folder_.Make(kJournalFolder);
}

std::string Journals::newName(const std::string& path) {
    return fmt::format("{}{}-{}{}", namePrefix(path), ::getpid(), ++named_, kJournalSuffix);
}

void Journals::Follow(TextEditor& editor, std::shared_ptr<const fileio::LoadedFile> loaded) {
    auto journal = std::make_unique<Journal>(*this, editor.Path(), std::move(loaded));
    auto& slot = following_[editor.Path()];
    if (slot)
        slot->Remove();
    slot = std::move(journal);
    editor.Listen(slot.get());
}

void Journals::Settle(const std::string& path) {
    if (auto it = following_.find(path); it != following_.end())
        it->second->Remove();
}

void Journals::Unfollow(const std::string& path) {
    if (auto it = following_.find(path); it != following_.end()) {
        it->second->Remove();
        following_.erase(it);
    }
}

void Journals::SyncAll() {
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
    auto dir = folder_.Find(kJournalFolder);
    if (!dir)
        return false;
    auto entries = fileio::ListDir(*dir);
    if (!entries)
        return false;
    const std::string prefix = namePrefix(path);
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(prefix) || !entry.name.ends_with(kJournalSuffix))
            continue;
        const std::string name = path::Join(*dir, entry.name);
        if (std::any_of(following_.begin(), following_.end(),
                        [&](const auto& one) { return one.second->FileName() == name; }))
            continue;
        fileio::UniqueFd file(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A lock that can be taken belongs to nobody: that editor is gone.
        if (!file.IsOpen() || ::flock(file.Get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK)
            continue;
        std::string head(journal::kHeaderSize + journal::kRecordHeadSize + path.size() + journal::kChecksumSize, '\0');
        auto got = ::pread(file.Get(), head.data(), head.size(), 0);
        if (got == static_cast<ssize_t>(head.size()) && journal::PathOf(head) == path)
            return true;
    }
    return false;
}
