#include "workspace/workspace.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "store/directory.h"
#include "store/file_read.h"
#include "store/file_save.h"
#include "base/path.h"
#include "base/utf8.h"
#include "events/bus.h"
#include "fs/dir_tree.h"
#include "logging/manager.h"
#include "workspace/journal.h"
#include "workspace/save_leftovers.h"
#include "workspace/state.h"

Workspace::Workspace(std::string baseDir, Bus* bus, StateKeeper& keeper, Manager& logger,
                     SaveDecider* decider, StopCheck checkStop, Journals* journals)
    : baseDir_(std::move(baseDir)),
      bus_(bus),
      keeper_(keeper),
      logger_(logger),
      decider_(decider),
      checkStop_(std::move(checkStop)),
      journals_(journals) {}

const std::string& Workspace::BaseDir() const {
    return baseDir_;
}

// The first line that switches a file's command log on when it is loaded,
// and that init with-log starts a file with.
constexpr std::string_view kLogMarker = "# log";

namespace {

// Whether the first line of a file's content is the log marker, white space
// around it aside. The content is looked at up to the first unit past the
// marker that is not white space, and no further: a first line of gigabytes
// costs nothing here.
bool opensWithLogMarker(std::string_view content) {
    auto skipSpace = [content](std::size_t at) {
        while (at < content.size() && content[at] != '\n') {
            auto unit = utf8::DecodeAt(content, at);
            if (!unit.valid || !utf8::IsSpace(unit.codePoint))
                break;
            at += unit.length;
        }
        return at;
    };
    auto at = skipSpace(0);
    if (content.substr(at, kLogMarker.size()) != kLogMarker)
        return false;
    at = skipSpace(at + kLogMarker.size());
    return at == content.size() || content[at] == '\n';
}

}  // namespace

// --- Paths and history ---

Result<std::string> Workspace::resolvePath(std::string_view path) const {
    if (path.empty())
        return Fail("路径不能为空");
    return path::Resolve(baseDir_, path);
}

TextEditor* Workspace::find(const std::string& absPath) const {
    auto it = editors_.find(absPath);
    return it == editors_.end() ? nullptr : it->second.get();
}

void Workspace::removeFromHistory(const std::string& absPath) {
    std::erase(history_, absPath);
}

// Copies and room first, then only moves that cannot fail: when memory runs
// out, the history is as it was.
void Workspace::touchHistory(const std::string& absPath) {
    auto it = std::find(history_.begin(), history_.end(), absPath);
    if (it != history_.end()) {
        std::rotate(history_.begin(), it, it + 1);
        return;
    }
    std::string entry = absPath;
    history_.reserve(history_.size() + 1);
    history_.insert(history_.begin(), std::move(entry));
}

void Workspace::setActive(const std::string& absPath) {
    std::string active = absPath;
    touchHistory(absPath);
    active_ = std::move(active);
}

// The buffer joins the open ones and becomes active, with logging switched on
// when asked; if memory runs out on the way, the workspace is as it was.
TextEditor* Workspace::adopt(const std::string& absPath, std::unique_ptr<TextEditor> editor, bool enableLog,
                             const fileio::FileIdentity& onDisk, std::shared_ptr<const fileio::LoadedFile> loaded) {
    auto* adopted = editor.get();
    std::string previousActive = active_;
    std::vector<std::string> previousHistory = history_;
    onDisk_.insert_or_assign(absPath, onDisk);
    std::map<std::string, std::unique_ptr<TextEditor>>::iterator slot;
    try {
        slot = editors_.emplace(absPath, std::move(editor)).first;  // a key that is not open
    } catch (...) {
        onDisk_.erase(absPath);
        throw;
    }
    try {
        if (journals_ != nullptr)
            journals_->Follow(*adopted, std::move(loaded));
        setActive(absPath);
        if (enableLog)
            (void)logger_.Enable(absPath);
    } catch (...) {
        if (journals_ != nullptr)
            journals_->Unfollow(absPath);
        onDisk_.erase(absPath);
        editors_.erase(slot);
        active_.swap(previousActive);
        history_.swap(previousHistory);
        throw;
    }
    return adopted;
}

// --- Opening and creating ---

Result<TextEditor*> Workspace::Load(std::string_view path) {
    return load(path, checkStop_);
}

Result<TextEditor*> Workspace::load(std::string_view path, const StopCheck& checkStop) {
    TRY_ASSIGN(auto abs, resolvePath(path));
    if (auto* open = find(abs)) {
        setActive(abs);
        return open;
    }

    // The buffer keeps the content as loaded (fileio::LoadFile: a large file
    // mapped, and kept as it is whatever another program does to the file)
    // and views its lines in place. The file's identity is taken before it
    // is read: a change in between shows as a change at the next save, never
    // the other way round. A large file is scanned in pieces, and between two
    // the load asks whether to stop; stopped, it opens nothing.
    std::shared_ptr<const fileio::LoadedFile> loaded;
    bool modified = false;
    TRY_ASSIGN(const auto onDisk, fileio::Identify(abs));
    if (!onDisk.exists) {
        modified = true;  // a new file: nothing on disk until it is saved
        loaded = std::make_shared<const fileio::LoadedFile>(std::string());
    } else if (onDisk.type == fileio::FileType::Directory) {
        return Fail(fmt::format("无法打开目录: {}", abs));
    } else if (onDisk.type == fileio::FileType::Other) {
        // A device or a pipe may never end (/dev/zero): only plain files are read.
        return Fail(fmt::format("不是普通文件: {}", abs));
    } else {
        fileio::LoadOptions options{.checkStop = checkStop,
                                    .memoryFor = [](std::uint64_t size) { return TextEditor::MemoryFor(size); }};
        // A large file's bytes are copied beside the journals when they
        // cannot be kept otherwise.
        if (journals_ != nullptr && static_cast<std::uint64_t>(onDisk.size) >= options.mapFrom)
            if (auto dir = journals_->CopyFolder())
                options.copyDir = *dir;
        TRY_ASSIGN(loaded, fileio::LoadFile(abs, options));
    }
    TRY_ASSIGN(auto editor,
               TextEditor::FromBytes(abs, loaded->Bytes(), loaded, modified, checkStop, {}, loaded->Reader()));
    // Asked once more: a small file is read and cut in one go, without a
    // question on the way, and a stop asked meanwhile is for this command.
    TRY(checkStop());

    const bool logged = opensWithLogMarker(loaded->Bytes());
    return adopt(abs, std::make_unique<TextEditor>(std::move(editor)), logged, onDisk, std::move(loaded));
}

Result<TextEditor*> Workspace::Init(std::string_view path, WithLog withLog) {
    TRY_ASSIGN(auto abs, resolvePath(path));
    // An open buffer counts as existing too: replacing it would silently drop its text.
    if (find(abs) != nullptr || fileio::Stat(abs))
        return Fail(fmt::format("文件已存在: {}", abs));

    std::vector<std::string> lines;
    if (withLog == WithLog::Yes)
        lines.emplace_back(kLogMarker);
    auto editor = std::make_unique<TextEditor>(abs, std::move(lines), true);
    return adopt(abs, std::move(editor), withLog == WithLog::Yes, fileio::FileIdentity{}, nullptr);
}

Status Workspace::Edit(std::string_view path) {
    TRY_ASSIGN(auto abs, resolvePath(path));
    if (find(abs) == nullptr)
        return Fail(fmt::format("文件未打开: {}", path));

    setActive(abs);
    return {};
}

// --- Saving and closing ---

Result<fileio::FileIdentity> Workspace::saveEditor(const TextEditor& editor,
                                                   std::optional<fileio::FileIdentity> checked) const {
    TRY(fileio::MakeDirs(path::Dir(editor.Path())));
    // With a state folder, an in-place save keeps its text there until the
    // file is written, and the directories where saves make hidden files
    // are recorded for the next start.
    fileio::SaveHelp help =
        journals_ != nullptr ? SaveHelpIn(journals_->Folder(), hiddenFileDirs_) : fileio::SaveHelp{};
    // The save writes only into the file checked; another one found in its
    // place meanwhile is asked about as one found before the save is.
    help.checked = checked;
    if (decider_ != nullptr)
        help.confirmFound = [this, &editor](const fileio::FileIdentity& found) -> Status {
            if (found.exists && found.type != fileio::FileType::Regular)
                return Fail(fmt::format("不是普通文件: {}", editor.Path()));
            return askOverwrite(editor);
        };
    return fileio::ReplaceFile(
        editor.Path(), [&](const fileio::Sink& write) { editor.ForEachChunk(write); }, 0644, help);
}

// A file swapped for a device, a pipe or a socket (a link to /dev/null, as
// masking a service makes one) would take the text and keep none of it, and
// the buffer would count as saved; a directory where the file was takes no
// text either. A directory where no file stood yet is left for the save
// itself to report, as the system words it. What cannot be looked at is left
// for the save too.
Status Workspace::refuseNonRegular(const TextEditor& editor) const {
    auto now = fileio::Identify(editor.Path());
    if (!now || !now->exists || now->type == fileio::FileType::Regular)
        return {};
    auto known = onDisk_.find(editor.Path());
    const bool wasFile =
        known != onDisk_.end() && known->second.exists && known->second.type == fileio::FileType::Regular;
    if (now->type == fileio::FileType::Directory && !wasFile)
        return {};
    return Fail(fmt::format("不是普通文件: {}", editor.Path()));
}

Result<std::optional<fileio::FileIdentity>> Workspace::confirmOverwrite(const TextEditor& editor) const {
    auto known = onDisk_.find(editor.Path());
    // What cannot be looked at is left for the save itself to report, and so is
    // a directory, a device or a pipe: only a file has text to lose.
    auto now = fileio::Identify(editor.Path());
    if (!now)
        return std::nullopt;
    if (decider_ == nullptr || known == onDisk_.end() || *now == known->second ||
        (now->exists && now->type != fileio::FileType::Regular))
        return *now;
    TRY(askOverwrite(editor));
    return *now;
}

Status Workspace::askOverwrite(const TextEditor& editor) const {
    TRY_ASSIGN(auto overwrite, decider_->ConfirmOverwrite(editor.Path()));
    if (!overwrite)
        return Fail(CancelledError());
    return {};
}

Status Workspace::store(TextEditor& editor) {
    TRY(refuseNonRegular(editor));
    TRY_ASSIGN(auto checked, confirmOverwrite(editor));
    auto& known = onDisk_[editor.Path()];
    // The journal knows the text about to be written first: a save cut short
    // once the file holds it leaves a journal the next start lets go of.
    if (journals_ != nullptr)
        journals_->Saving(editor);
    TRY_ASSIGN(auto written, saveEditor(editor, checked));
    editor.SetModified(false);
    if (journals_ != nullptr)
        journals_->Settle(editor.Path());
    // What the buffer holds is now what is in the file written, which is
    // what the next save checks against: should another file have taken
    // the name meanwhile, that one is asked about.
    known = written;
    return {};
}

Result<TextEditor*> Workspace::targetEditor(std::string_view path) const {
    std::string target(path.empty() ? std::string_view(active_) : path);
    if (target.empty())
        return Fail("没有活动文件");
    TRY_ASSIGN(auto abs, resolvePath(target));
    auto* editor = find(abs);
    if (editor == nullptr)
        return Fail(fmt::format("文件未打开: {}", target));
    return editor;
}

Status Workspace::Save(std::string_view path) {
    TRY_ASSIGN(auto editor, targetEditor(path));
    return store(*editor);
}

Status Workspace::SaveAll() {
    for (auto& [key, editor] : editors_)
        TRY(store(*editor));
    return {};
}

Status Workspace::Close(std::string_view path) {
    TRY_ASSIGN(auto editor, targetEditor(path));
    // The key, copied: the buffer that holds it is about to go. What becomes
    // active is copied now too, so that nothing can fail once closing starts.
    const std::string abs = editor->Path();
    std::string nextActive = active_;
    if (active_ == abs) {
        auto next = std::find_if(history_.begin(), history_.end(), [&](const auto& key) { return key != abs; });
        nextActive = next == history_.end() ? std::string() : *next;
    }
    if (editor->IsModified() && decider_ != nullptr) {
        TRY_ASSIGN(auto save, decider_->ConfirmSave(abs));
        if (save)
            TRY(store(*editor));
    }

    if (journals_ != nullptr)
        journals_->Unfollow(abs);
    editors_.erase(abs);
    onDisk_.erase(abs);
    removeFromHistory(abs);
    active_.swap(nextActive);
    return {};
}

void Workspace::DiscardJournal(const std::string& path) {
    if (journals_ != nullptr)
        journals_->Settle(path);
}

void Workspace::DiscardJournals() {
    if (journals_ != nullptr)
        journals_->SettleAll();
}

// --- Queries ---

bool Workspace::EditedElsewhere(const std::string& path) const {
    return journals_ != nullptr && journals_->HeldElsewhere(path);
}

std::vector<Info> Workspace::List() const {
    std::vector<Info> rows;
    rows.reserve(editors_.size());
    for (const auto& [key, editor] : editors_)
        rows.push_back(Info{key, editor->Name(), editor->IsModified(), key == active_});
    return rows;
}

Result<TextEditor*> Workspace::ActiveEditor() const {
    if (active_.empty())
        return Fail("没有活动文件");
    auto* editor = find(active_);
    if (editor == nullptr)
        return Fail("活动文件不存在");
    return editor;
}

Status Workspace::Undo() {
    TRY_ASSIGN(auto editor, ActiveEditor());
    return editor->Undo();
}

Status Workspace::Redo() {
    TRY_ASSIGN(auto editor, ActiveEditor());
    return editor->Redo();
}

Result<std::string> Workspace::DirTree(std::string_view path) const {
    return Tree(baseDir_, path, checkStop_);
}

void Workspace::PublishCommand(std::string name, std::string raw, std::string file) {
    if (bus_ == nullptr)
        return;
    bus_->Publish(Event{EventCommandExecuted, std::chrono::system_clock::now(), std::move(name),
                        std::move(raw), std::move(file), {}});
}

// --- Between runs ---

Status Workspace::Persist() const {
    WorkspaceState state;
    // Least recently used first: restoring in file order then rebuilds the whole history.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
        state.Editors.push_back(EditorState{*it, find(*it)->IsModified()});
    state.Active = active_;
    state.Logging = logger_.ActivePaths();
    return keeper_.Save(state);
}

// A file too big for the memory left is skipped as a file that cannot be
// read: it does not cost the files after it.
Status Workspace::Restore() {
    Result<WorkspaceState> state = keeper_.Load();
    if (!state) {
        if (state.error().kind == ErrorKind::NotFound)
            return {};
        return Fail(state.error());
    }
    // A termination waits until every file is back: stopped half way, the
    // workspace stored at the end would lack the files not yet restored.
    const StopCheck exceptTermination = [this]() -> Status {
        if (auto go = checkStop_(); !go && go.error().kind != ErrorKind::Terminated)
            return go;
        return {};
    };
    for (const auto& entry : state->Editors) {
        // The path as stored, not cleaned: one through a directory that is
        // gone ("nodir/../a.txt") names nothing the system can find.
        if (!fileio::Stat(path::Anchor(baseDir_, entry.Path)))
            continue;
        Result<TextEditor*> editor = nullptr;
        if (RanOutOfMemory([&] { editor = load(entry.Path, exceptTermination); }) || !editor)
            continue;
        (*editor)->SetModified(entry.Modified);
    }
    if (!state->Active.empty() && find(state->Active) != nullptr)
        setActive(state->Active);
    std::vector<std::string> logged;
    for (const auto& path : state->Logging)
        logged.push_back(path::Resolve(baseDir_, path));
    logger_.Restore(logged);
    return {};
}

// --- Invariants ---

Status Workspace::CheckInvariants() const {
    if (history_.size() != editors_.size())
        return Fail(fmt::format("{} buffers open, {} in the history", editors_.size(), history_.size()));
    for (const auto& path : history_)
        if (std::count(history_.begin(), history_.end(), path) != 1 || find(path) == nullptr)
            return Fail(fmt::format("the history holds {} more than once or not open", path));
    if (history_.empty() ? !active_.empty() : active_ != history_.front())
        return Fail(fmt::format("active {}, front of the history {}", active_,
                                history_.empty() ? std::string() : history_.front()));
    for (const auto& [key, editor] : editors_) {
        if (editor->Path() != key)
            return Fail(fmt::format("the buffer of {} under {}", editor->Path(), key));
        if (auto checked = editor->CheckInvariants(); !checked)
            return Fail(fmt::format("{}: {}", key, checked.error().message));
        if (!onDisk_.contains(key))
            return Fail(fmt::format("{} has no file on disk recorded", key));
        if (journals_ != nullptr && !journals_->Follows(key))
            return Fail(fmt::format("the changes of {} are not followed by a journal", key));
    }
    if (onDisk_.size() != editors_.size())
        return Fail(fmt::format("{} buffers open, {} files on disk recorded", editors_.size(), onDisk_.size()));
    return {};
}
