// Every allocation an operation makes is made to fail in turn: the operation
// then either throws std::bad_alloc having changed nothing that anyone can
// see (text, flag, undo and redo, open buffers, active buffer, history,
// logging, files), or it succeeds whole. Its own program, since it replaces
// the global operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/frame.h"
#include "store/file_read.h"
#include "editor/text_editor.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "tests/support/journal_bytes.h"
#include "tests/support/warnings_to.h"
#include "tests/support/write_file.h"
#include "workspace/journal.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
// The number of allocations that still succeed; negative: all of them.
long allocationsLeft = -1;

void* allocate(std::size_t size, std::size_t alignment) {
    if (allocationsLeft == 0)
        throw std::bad_alloc();
    if (allocationsLeft > 0)
        --allocationsLeft;
    size = size == 0 ? 1 : size;
    void* memory = alignment <= alignof(std::max_align_t)
                       ? std::malloc(size)
                       : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace {

// The walk makes, syncs and removes thousands of files: where the system
// keeps a file system in memory, the scratch folders go there, and a sync
// waits for no disk.
const bool scratchInMemory = [] {
    const bool there = ::access("/dev/shm", W_OK | X_OK) == 0;
    if (there)
        ::setenv("TMPDIR", "/dev/shm", 1);
    return there;
}();

// Runs op with only `allowed` allocations granted; true when it ran out.
bool ranOut(long allowed, const std::function<void()>& op) {
    allocationsLeft = allowed;
    bool threw = false;
    try {
        op();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    allocationsLeft = -1;
    return threw;
}

// An operation that ran out of memory and says so (ErrorKind::OutOfMemory)
// changed nothing, as one that threw: the walk takes it as having run out.
template <class T>
void ranOutIfSaid(const Result<T>& result) {
    if (!result && result.error().kind == ErrorKind::OutOfMemory)
        throw std::bad_alloc();
}

// For each number of granted allocations, from none on: make a fresh object
// and a twin, run op on the object, and compare what the probe sees of it with
// the twin as it was (op ran out) or with the twin after op (op succeeded).
template <class Object>
void eachFailurePoint(const std::function<std::unique_ptr<Object>()>& make,
                      const std::function<void(Object&)>& op,
                      const std::function<std::string(Object&)>& probe) {
    for (long allowed = 0; allowed < 100000; ++allowed) {
        auto object = make();
        auto twin = make();
        bool threw = ranOut(allowed, [&] { op(*object); });
        if (!threw)
            op(*twin);
        ASSERT_EQ(probe(*object), probe(*twin)) << (threw ? "ran out after " : "succeeded with ") << allowed
                                                << " allocations";
        if (!threw)
            return;
    }
    FAIL() << "never succeeded";
}

// --- The buffer ---

// A buffer as loaded from a file, with lines enough for several blocks of the
// line store, a long line, and an undo and a redo waiting.
std::unique_ptr<TextEditor> makeEditor() {
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + " ünïcode\n";
    content += std::string(100000, 'L') + "\nlast";
    auto editor = std::make_unique<TextEditor>("/nowhere/f.txt", std::make_shared<const std::string>(content), false);
    (void)editor->Insert(2, 3, "inserted\ntwo lines");
    editor->Append("appended");
    (void)editor->Delete(1, 1, 2);
    (void)editor->Undo();
    return editor;
}

// The text and flag, then what every further undo and the redo bring back.
std::string probeEditor(TextEditor& editor) {
    std::string seen = editor.Text() + (editor.IsModified() ? "|modified" : "|clean");
    for (int i = 0; i < 4; ++i) {
        auto undone = editor.Undo();
        seen += undone ? "|undo:" + editor.Text() : "|no undo";
    }
    for (int i = 0; i < 5; ++i) {
        auto redone = editor.Redo();
        seen += redone ? "|redo:" + std::to_string(editor.LineCount()) + editor.Text().substr(0, 200) : "|no redo";
    }
    return seen;
}

struct EditorCase {
    const char* name;
    std::function<void(TextEditor&)> op;
};

TEST(FailingAllocations, AnEditOfTheBufferHappensWholeOrNotAtAll) {
    const std::vector<EditorCase> cases = {
        {"append", [](TextEditor& e) { e.Append("new\nlines\r\nhere"); }},
        {"insert in a line", [](TextEditor& e) { (void)e.Insert(1500, 4, "x"); }},
        {"insert lines", [](TextEditor& e) { (void)e.Insert(2, 2, "a\nb\nc"); }},
        {"insert into the long line", [](TextEditor& e) { (void)e.Insert(3002, 50000, "mid\ndle"); }},
        {"delete", [](TextEditor& e) { (void)e.Delete(10, 2, 5); }},
        {"replace", [](TextEditor& e) { (void)e.Replace(3, 1, 4, "r\ns"); }},
        {"undo", [](TextEditor& e) { (void)e.Undo(); }},
        {"redo", [](TextEditor& e) { (void)e.Redo(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eachFailurePoint<TextEditor>(makeEditor, c.op, probeEditor);
    }
}

// --- The workspace ---

class NeverSave : public SaveDecider {
public:
    Result<bool> ConfirmSave(const std::string&) override { return false; }
    Result<bool> ConfirmOverwrite(const std::string&) override { return false; }
};

// A workspace in its own directory, with two buffers open, one modified.
struct Scene {
    ScratchDir dir;
    Bus bus;
    Manager logger{WarningsTo(STDERR_FILENO)};
    NeverSave decider;
    StateKeeper keeper{dir.Path()};
    Workspace ws{dir.Path(), &bus, keeper, logger, &decider};

    Scene() {
        (void)WriteFile(dir / "a.txt", "a\nb");
        (void)WriteFile(dir / "logged.txt", "# log\nx");
        (void)WriteFile(dir / "c.txt", "c");
        bus.Subscribe(logger);
        (void)ws.Load("a.txt");
        (void)ws.Load("c.txt");
        (*ws.ActiveEditor())->Append("unsaved");
        (void)ws.Load("a.txt");
    }
};

// The buffers with their flags and text, the active one, the history (as the
// order in which closing the active buffer again and again activates them),
// the logged files, and the files on disk.
std::string probeWorkspace(Scene& s) {
    std::string seen;
    auto rows = s.ws.List();
    std::sort(rows.begin(), rows.end(), [](const Info& a, const Info& b) { return a.Path < b.Path; });
    for (const auto& row : rows)
        seen += row.Name + (row.Modified ? "*" : "") + (row.Active ? "(active)" : "") + " ";
    for (const auto& logged : s.logger.ActivePaths())
        seen += "log:" + logged.substr(s.dir.Path().size()) + " ";
    for (const char* name : {"a.txt", "c.txt", "logged.txt", "new.txt"}) {
        auto content = fileio::ReadFile(s.dir / name);
        seen += std::string(name) + "=" + (content ? *content : "missing") + " ";
    }
    while (auto active = s.ws.ActiveEditor()) {
        seen += "then " + (*active)->Name() + ":" + (*active)->Text() + " ";
        (void)s.ws.Close("");
    }
    return seen;
}

struct WorkspaceCase {
    const char* name;
    std::function<void(Scene&)> op;
};

TEST(FailingAllocations, AWorkspaceOperationHappensWholeOrNotAtAll) {
    const std::vector<WorkspaceCase> cases = {
        {"load a file", [](Scene& s) { (void)s.ws.Load("logged.txt"); }},
        {"load a missing file", [](Scene& s) { (void)s.ws.Load("new.txt"); }},
        {"load an open file", [](Scene& s) { (void)s.ws.Load("c.txt"); }},
        {"init with log", [](Scene& s) { (void)s.ws.Init("new.txt", WithLog::Yes); }},
        {"edit", [](Scene& s) { (void)s.ws.Edit("c.txt"); }},
        {"close the active buffer", [](Scene& s) { (void)s.ws.Close(""); }},
        {"close a modified buffer", [](Scene& s) { (void)s.ws.Close("c.txt"); }},
        {"save", [](Scene& s) { ranOutIfSaid(s.ws.Save("c.txt")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eachFailurePoint<Scene>([] { return std::make_unique<Scene>(); }, c.op, probeWorkspace);
    }
}

// --- The start ---

// A workspace an editor stored as it ended (a.txt and c.txt open, a.txt
// logged, c.txt active), and a fresh one in the same directory to restore it.
struct RestoreScene {
    ScratchDir dir;
    Bus bus;
    Manager logger{WarningsTo(STDERR_FILENO)};
    NeverSave decider;
    StateKeeper keeper{dir.Path()};
    Workspace ws{dir.Path(), &bus, keeper, logger, &decider};

    RestoreScene() {
        (void)WriteFile(dir / "a.txt", "a\nb");
        (void)WriteFile(dir / "c.txt", "c");
        Manager storedLogger{WarningsTo(STDERR_FILENO)};
        Workspace stored{dir.Path(), &bus, keeper, storedLogger, &decider};
        (void)stored.Load("a.txt");
        (void)storedLogger.Enable(dir / "a.txt");
        (void)stored.Load("c.txt");
        (void)stored.Persist();
    }
};

std::string probeRestored(RestoreScene& s) {
    std::string seen;
    for (const auto& row : s.ws.List())
        seen += row.Name + (row.Active ? "(active) " : " ");
    for (const auto& logged : s.logger.ActivePaths())
        seen += "log:" + logged.substr(s.dir.Path().size()) + " ";
    return seen;
}

// The start restores the workspace in its frame: memory that runs out
// anywhere on the way is said ("内存不足") and never escapes the start; a
// file whose load runs out is skipped and costs no other. With memory
// enough, all of it comes back.
TEST(FailingAllocations, AStartThatRunsOutSaysSoAndGoesOn) {
    const std::string whole = [] {
        RestoreScene s;
        EXPECT_TRUE(s.ws.Restore());
        return probeRestored(s);
    }();
    ASSERT_EQ(whole, "a.txt c.txt(active) log:/a.txt ");
    for (long allowed = 0; allowed < 100000; ++allowed) {
        RestoreScene s;
        Status restored;
        const bool threw = ranOut(allowed, [&] { restored = InFrame([&s] { return s.ws.Restore(); }); });
        ASSERT_FALSE(threw) << "with " << allowed << " allocations";
        if (!restored) {
            EXPECT_EQ(restored.error().message, "内存不足") << "with " << allowed << " allocations";
            continue;
        }
        if (probeRestored(s) == whole)
            return;
    }
    FAIL() << "never restored";
}

// --- Buffers with journals ---

// A workspace whose buffers have journals in its own state folder: a.txt
// changed once (its journal made), b.txt loaded and not changed yet, c.txt
// changed and its changes let go (its journal gone, an undo waiting past
// it, as after a save), d.txt made by init.
struct JournaledScene {
    ScratchDir dir;
    Bus bus;
    Manager logger{WarningsTo(STDERR_FILENO)};
    StateKeeper keeper{dir.Path()};
    std::vector<std::string> warnings;
    Journals journals{StateFolder(StateHomeFor(dir.Path()) + "/lined"),
                      [this](std::string_view line) { warnings.emplace_back(line); }};
    Workspace ws{dir.Path(), &bus, keeper, logger, nullptr, NeverStop, &journals};

    JournaledScene() {
        (void)WriteFile(dir / "a.txt", "a\nb");
        (void)WriteFile(dir / "b.txt", "b");
        (void)WriteFile(dir / "c.txt", "c");
        (*ws.Load("a.txt"))->Append("one");
        (void)ws.Load("b.txt");
        (*ws.Load("c.txt"))->Append("two");
        ws.DiscardJournal(dir / "c.txt");
        (void)ws.Init("d.txt", WithLog::No);
    }
    TextEditor& editor(std::string_view name) { return *find(name); }
    TextEditor* find(std::string_view name) {
        (void)ws.Edit(name);
        return *ws.ActiveEditor();
    }
};

// Each buffer's text and flag, and what its journal rebuilds (what a start
// would recover), and the warnings.
std::string probeJournals(JournaledScene& s) {
    std::string seen;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        TextEditor& editor = s.editor(name);
        seen += std::string(name) + "=" + editor.Text() + (editor.IsModified() ? "*" : "") + " journal=";
        const std::string journal = s.journals.JournalOf(editor.Path());
        auto rebuilt = RebuildJournalAt(journal);
        seen += journal.empty() ? "none" : rebuilt ? (*rebuilt)->Text() : "<" + rebuilt.error().message + ">";
        seen += " ";
    }
    for (const auto& warning : s.warnings)
        seen += warning + " ";
    return seen;
}

// A change to a buffer with a journal is journaled or not made: memory that
// runs out anywhere on the way, the journal's part included, fails the
// change before the buffer changes, and the journal holds what it held.
TEST(FailingAllocations, AChangeIsJournaledOrNotMade) {
    const std::vector<std::pair<const char*, std::function<void(JournaledScene&)>>> cases = {
        {"a change to a journal", [](JournaledScene& s) { (void)s.editor("a.txt").Insert(1, 2, "x\ny"); }},
        {"the first change of a loaded file", [](JournaledScene& s) { (void)s.editor("b.txt").Insert(1, 1, "z"); }},
        {"an undo past the journal", [](JournaledScene& s) { (void)s.editor("c.txt").Undo(); }},
        {"the first change of a new buffer", [](JournaledScene& s) { s.editor("d.txt").Append("new"); }},
        {"a save, which marks its text in the journal", [](JournaledScene& s) { ranOutIfSaid(s.ws.Save("a.txt")); }},
    };
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        eachFailurePoint<JournaledScene>([] { return std::make_unique<JournaledScene>(); }, op, probeJournals);
    }
}

// A logged command whose log line cannot be made for want of memory: the
// line is left out whole, and a warning says so; never half a line, never
// silence, and the command (the publisher) never hears of it.
TEST(FailingAllocations, ALoggedCommandThatRunsOutLeavesItsLineOutAndWarns) {
    for (long allowed = 0; allowed < 100000; ++allowed) {
        ScratchDir dir;
        const std::string file = dir / "a.txt";
        const std::string warnings = dir / "warnings";
        int warningFd = ::open(warnings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(warningFd, 0);
        Manager logger(WarningsTo(warningFd));
        ASSERT_TRUE(logger.Enable(file));
        const std::string before = fileio::ReadFile(LogFilePath(file)).value_or("");
        Event event{EventCommandExecuted, std::chrono::system_clock::now(), "append", "append \"x\"", file, {}};

        // Moved in: handing the event over costs no allocation of its own.
        bool threw = ranOut(allowed, [&] { logger.Handle(std::move(event)); });
        ::close(warningFd);
        EXPECT_FALSE(threw) << "with " << allowed << " allocations";
        const std::string after = fileio::ReadFile(LogFilePath(file)).value_or("");
        const std::string warned = fileio::ReadFile(warnings).value_or("");
        if (after == before) {
            EXPECT_EQ(warned, "[log warning] 内存不足\n") << "with " << allowed << " allocations";
            continue;
        }
        ASSERT_TRUE(after.starts_with(before));
        EXPECT_TRUE(after.ends_with(" append \"x\"\n")) << after;
        EXPECT_EQ(warned, "");
        EXPECT_GT(allowed, 0);  // some allocation was made to fail before it worked
        return;
    }
    FAIL() << "never logged";
}

}  // namespace
