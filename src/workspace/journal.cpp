#include "workspace/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/checksum.h"
#include "base/directory.h"
#include "base/file_handle.h"
#include "base/hidden_file.h"
#include "base/path.h"
#include "workspace/journal_format.h"

namespace {

// A journal's open file, shared by the buffer's journal, which writes it, and
// the syncing thread, which syncs it: a journal that goes while it is being
// synced is closed (and its lock let go) only once the sync is over.
struct OpenJournal {
    fileio::UniqueFd fd;
    // Guarded by the syncer's mutex: unsynced records wait in it; it has gone
    // from the folder, and needs no sync any more.
    bool dirty = false;
    bool removed = false;
};

// Every journal of the file at path starts with this, so that a look for the
// journals of one file need not read the others.
std::string namePrefix(std::string_view path) {
    return fmt::format("{:016x}-", checksum::Of(path));
}

}  // namespace

// --- Syncing ---

// A thread that syncs the journals, so that the command loop never waits for
// a disk: records reach the kernel at once (write), which is all the death of
// the process needs, and the disk (fdatasync) soon after, which is what a
// power cut needs. The thread syncs every journal holding unsynced records
// once they are a second old, even while a long command runs, and sooner
// when no record has come for a tenth of a second: the editor is then
// waiting at its prompt (or running one long command), and a person who has
// stopped typing loses nothing to a power cut. A script that pipes commands
// in keeps writing, and meets one sync a second, made beside it.
//
// It shares only the list of journals to sync with the command loop, under a
// mutex that is never held during a sync; the rest of the editor stays on one
// thread. It takes no signal: those are for the command loop (base/signals.h).
class Journals::Syncer {
public:
    // Starts the thread; throws std::system_error when it cannot be made.
    Syncer() {
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // Syncs what is left, then ends the thread.
    ~Syncer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // Records were written to file, unsynced.
    void Written(const std::shared_ptr<OpenJournal>& file) {
        std::lock_guard lock(mu_);
        ++writes_;
        if (file->dirty)
            return;
        file->dirty = true;
        dirty_.push_back(file);
        if (dirty_.size() == 1 && !dirDirty_) {
            since_ = std::chrono::steady_clock::now();
            wake_.notify_one();
        }
    }

    // The journal has gone: whatever it still holds unsynced may stay so.
    void Removed(const std::shared_ptr<OpenJournal>& file) {
        std::lock_guard lock(mu_);
        file->removed = true;
    }

    // A journal got its name in dir, which must be synced for the name to last.
    void Named(const std::string& dir) {
        std::lock_guard lock(mu_);
        ++writes_;
        if (!dir_.empty() && dir_ != dir)
            return;  // one folder of journals per run
        dir_ = dir;
        if (dirDirty_)
            return;
        dirDirty_ = true;
        if (dirty_.empty()) {
            since_ = std::chrono::steady_clock::now();
            wake_.notify_one();
        }
    }

private:
    static constexpr auto kDeadline = std::chrono::seconds(1);
    static constexpr auto kQuiet = std::chrono::milliseconds(100);

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !dirty_.empty() || dirDirty_; });
            waitForTheMoment(lock);
            std::vector<std::shared_ptr<OpenJournal>> batch;
            batch.swap(dirty_);
            for (const auto& file : batch)
                file->dirty = false;
            // Journals gone meanwhile (their buffers saved) are not synced, nor
            // is the folder for their names alone: an editor that saves and
            // ends within a second never waits for a disk on their account.
            std::erase_if(batch, [](const auto& file) { return file->removed; });
            const bool syncDir = dirDirty_ && !batch.empty();
            dirDirty_ = false;
            const std::string dir = dir_;
            lock.unlock();
            // A sync that fails leaves the records with the kernel: only a
            // power cut could still lose them, and nothing better can be done.
            if (syncDir)
                (void)fileio::SyncDir(dir);
            for (const auto& file : batch)
                (void)::fdatasync(file->fd.Get());
            batch.clear();
            lock.lock();
            if (stop_ && dirty_.empty() && !dirDirty_)
                return;
        }
    }

    // Waits, with unsynced records, until they are a second old or no record
    // has come for a tenth of a second, or the editor ends.
    void waitForTheMoment(std::unique_lock<std::mutex>& lock) {
        const auto deadline = since_ + kDeadline;
        std::uint64_t seen = writes_;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return;
            wake_.wait_until(lock, std::min(deadline, now + kQuiet), [this] { return stop_; });
            if (writes_ == seen)
                return;
            seen = writes_;
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<OpenJournal>> dirty_;
    bool dirDirty_ = false;
    std::string dir_;
    std::chrono::steady_clock::time_point since_;  // when the oldest unsynced record came
    std::uint64_t writes_ = 0;                      // records and names so far
    bool stop_ = false;
    std::thread thread_;
};

// --- One buffer's journal ---

// Follows one buffer. Its journal file is made at the first change, holding
// the path, the text the changes start from and that change; each later
// change is appended as one record, written whole before the command goes
// on. The journal replays on a buffer rebuilt from its base, whose undo
// history holds only the journal's own changes: an undo (or redo) that
// reaches past them starts the journal again from the text as it now is.
class Journals::Journal final : public ChangeListener {
public:
    Journal(Journals& owner, std::string path, std::shared_ptr<const std::string> loaded)
        : owner_(owner), path_(std::move(path)), loaded_(std::move(loaded)) {}

    // The file stays, for the next start, unless removed first.
    ~Journal() override = default;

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

    // The journal file goes; a later change starts a new one from the text as it is then.
    void Remove() {
        loaded_.reset();
        if (!file_)
            return;
        ::unlink(fileName_.c_str());
        owner_.syncer_->Removed(file_);
        file_.reset();
        fileName_.clear();
    }

    void Sync() const {
        if (file_)
            (void)::fdatasync(file_->fd.Get());
    }

    const std::string& FileName() const { return fileName_; }

private:
    // A new journal file, written whole under no name and named only then,
    // so that no journal is ever seen without its path and base; one that
    // stands for this buffer already is replaced in one step.
    Status start(const TextEditor& editor, const Change& change) {
        TRY_ASSIGN(auto* syncer, owner_.syncer());
        TRY_ASSIGN(auto dir, owner_.folder_.Make(kJournalFolder));
        fileio::HiddenFile temp;
        if (int failed = temp.Create(dir); failed != 0)
            return FailOs("open", dir, failed);
        // Locked before it has a name: no start-up can take it for a journal
        // whose editor is gone.
        if (int failed = fileio::Lock(temp.Fd(), LOCK_EX | LOCK_NB); failed != 0)
            return FailOs("lock", dir, failed);

        const bool fromLoaded = loaded_ && change.kind != Change::Kind::Undo && change.kind != Change::Kind::Redo;
        TRY(writeAll(temp.Fd(), journal::Header() + journal::Record(journal::Kind::Path, path_), dir));
        if (fromLoaded && loaded_->size() <= kBlockLimit)
            TRY(writeBlock(temp.Fd(), *loaded_, dir));
        else if (fromLoaded)
            TRY(writeAll(temp.Fd(), journal::Record(journal::Kind::Hashed, journal::HashedPayload(*loaded_)), dir));
        else
            TRY(writeLines(temp.Fd(), editor, dir));
        if (fromLoaded)
            TRY(writeAll(temp.Fd(), journal::ChangeRecord(change), dir));

        auto file = std::make_shared<OpenJournal>();
        file->fd = fileio::UniqueFd(::fcntl(temp.Fd(), F_DUPFD_CLOEXEC, 0));
        if (!file->fd.IsOpen())
            return FailOs("open", dir, errno);
        std::string name = fileName_;
        if (file_) {
            if (int failed = temp.Replace(name); failed != 0)
                return FailOs("rename", name, failed);
            syncer->Removed(file_);
        } else {
            TRY_ASSIGN(name, linkFirstFree(temp, dir));
        }
        file_ = std::move(file);
        fileName_ = std::move(name);
        undoable_ = fromLoaded ? 1 : 0;
        redoable_ = 0;
        warned_ = false;
        syncer->Named(dir);
        syncer->Written(file_);
        return {};
    }

    Result<std::string> linkFirstFree(fileio::HiddenFile& temp, const std::string& dir) {
        for (int tries = 0;; ++tries) {
            std::string name = path::Join(dir, owner_.newName(path_));
            const int failed = temp.LinkAs(name);
            if (failed == 0)
                return name;
            // A journal of an editor gone long ago that had this process's number.
            if (failed != EEXIST || tries == 100)
                return FailOs("link", name, failed);
        }
    }

    // One change, appended as one record.
    Status append(const Change& change) {
        // One buffer for every record: a script of many edits allocates nothing per edit.
        record_.clear();
        journal::AppendChangeRecord(record_, change);
        TRY(writeAll(file_->fd.Get(), record_, fileName_));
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
        TRY_ASSIGN(auto* syncer, owner_.syncer());
        syncer->Written(file_);
        return {};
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
    std::shared_ptr<const std::string> loaded_;
    std::shared_ptr<OpenJournal> file_;
    std::string fileName_;
    std::string record_;
    // How many of the journal's changes an undo, or a redo, would meet.
    std::int64_t undoable_ = 0;
    std::int64_t redoable_ = 0;
    bool warned_ = false;  // since the last journal that worked
};

// --- The journals of this editor ---

Journals::Journals(StateFolder folder, WarningSink warn) : folder_(std::move(folder)), warn_(std::move(warn)) {}

Journals::~Journals() {
    // The thread syncs what is left before it ends; the files stay.
    syncer_.reset();
}

Result<Journals::Syncer*> Journals::syncer() {
    if (!syncer_) {
        try {
            syncer_ = std::make_unique<Syncer>();
        } catch (const std::system_error& failure) {
            return Fail(fmt::format("thread: {}", failure.what()));
        }
    }
    return syncer_.get();
}

std::string Journals::newName(const std::string& path) {
    return fmt::format("{}{}-{}{}", namePrefix(path), ::getpid(), ++named_, kJournalSuffix);
}

void Journals::Follow(TextEditor& editor, std::shared_ptr<const std::string> loaded) {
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
    for (const auto& [path, journal] : following_)
        journal->Sync();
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
