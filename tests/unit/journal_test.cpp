// The journals of a workspace's buffers, in a state folder of the test's own:
// after every change the journal on disk rebuilds the buffer as it is; it goes
// when the changes are saved or let go; it is locked while its editor runs;
// and one that cannot be written costs a warning, never the edit.
#include "workspace/journal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_read.h"
#include "base/path.h"
#include "tests/support/child_process.h"
#include "tests/support/journal_bytes.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_disk.h"
#include "tests/support/warnings_to.h"
#include "tests/support/write_file.h"
#include "workspace/journal_format.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

namespace {

// A workspace in a scratch directory whose journals go to its own state
// folder; warnings are collected.
class JournalTest : public testing::Test {
protected:
    std::string at(std::string_view name) const { return dir_ / name; }

    // What the journal of the buffer at path rebuilds, or why it cannot.
    Result<std::vector<std::string>> rebuilt(const std::string& path) const {
        const std::string name = journals_.JournalOf(path);
        if (name.empty())
            return Fail("no journal");
        TRY_ASSIGN(auto bytes, fileio::ReadFile(name));
        TRY_ASSIGN(auto contents, journal::Read(bytes));
        if (contents.torn)
            return Fail("torn");
        TRY_ASSIGN(auto editor, journal::Rebuild(contents));
        return editor->Lines();
    }

    // What the journal of the buffer at path rebuilds, a torn last record
    // dropped: what a start would make of it now.
    std::vector<std::string> kept(const std::string& path) const {
        auto editor = RebuildJournalAt(journals_.JournalOf(path));
        return editor ? (*editor)->Lines() : std::vector<std::string>{"<" + editor.error().message + ">"};
    }

    std::vector<std::string> journalFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(state_ + "/journals", ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }

    ScratchDir dir_;
    std::string state_ = StateHomeFor(dir_.Path()) + "/lined";
    std::vector<std::string> warnings_;
    Journals journals_{StateFolder(state_), [this](std::string_view line) { warnings_.emplace_back(line); }};
    Bus bus_;
    Manager logger_{WarningsTo(STDOUT_FILENO)};
    StateKeeper keeper_{dir_.Path()};
    Workspace ws_{dir_.Path(), &bus_, keeper_, logger_, nullptr, NeverStop, &journals_};
};

// A walk of random edits, undos past the journal's own changes, saves and
// reloads, checked after every step: the journal holds exactly the buffer.
TEST_F(JournalTest, AfterEveryChangeTheJournalRebuildsTheBuffer) {
    ASSERT_TRUE(WriteFile(at("a.txt"), "alpha\r\nbeta\n\xe4\xb8\xad\xe6\x96\x87\n\nlast line\n"));
    auto loaded = ws_.Load("a.txt");
    ASSERT_TRUE(loaded);
    TextEditor& editor = **loaded;
    EXPECT_TRUE(journals_.JournalOf(editor.Path()).empty()) << "a journal before any change";

    std::mt19937 random(20240517);
    const std::vector<std::string> texts = {"x", "", "\n", "a\nb", "\xe4\xb8\xad", "\r", "two\n\nlines\r\n"};
    auto pick = [&](std::int64_t bound) { return std::uniform_int_distribution<std::int64_t>(1, bound)(random); };
    int changed = 0;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto lines = std::max<std::int64_t>(editor.LineCount(), 1);
        const auto& text = texts[random() % texts.size()];
        Status done;
        switch (random() % 9) {
        case 0: editor.Append(text); break;
        case 1:
        case 2: done = editor.Insert(pick(lines), pick(4), text); break;
        case 3: done = editor.Delete(pick(lines), pick(4), pick(3)); break;
        case 4: done = editor.Replace(pick(lines), pick(4), pick(2), text); break;
        case 5:
        case 6: done = editor.Undo(); break;
        case 7: done = editor.Redo(); break;
        case 8: ASSERT_TRUE(ws_.Save("a.txt")); break;
        }
        if (!done)
            continue;
        if (!editor.IsModified()) {
            EXPECT_TRUE(journals_.JournalOf(editor.Path()).empty()) << "a journal after a save";
            continue;
        }
        ++changed;
        auto kept = rebuilt(editor.Path());
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_EQ(*kept, editor.Lines());
    }
    EXPECT_GT(changed, 200);
    EXPECT_TRUE(warnings_.empty());
}

// Every way the person settles a buffer's changes takes its journal away,
// and the next change starts a new one.
TEST_F(JournalTest, TheJournalGoesWhenTheChangesAreSettled) {
    ASSERT_TRUE(WriteFile(at("a.txt"), "a"));
    auto editor = ws_.Load("a.txt");
    ASSERT_TRUE(editor);
    const std::string path = (*editor)->Path();
    auto settlements = std::vector<std::pair<const char*, std::function<void()>>>{
        {"saved", [&] { ASSERT_TRUE(ws_.Save("")); }},
        {"answered no at exit", [&] { ws_.DiscardJournal(path); }},
        {"closed without saving", [&] { ASSERT_TRUE(ws_.Close("")); }},
    };
    for (const auto& [how, settle] : settlements) {
        SCOPED_TRACE(how);
        (*editor)->Append("more");
        const std::string name = journals_.JournalOf(path);
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(fileio::Stat(name));
        settle();
        EXPECT_FALSE(fileio::Stat(name));
        EXPECT_EQ(journalFiles(), std::vector<std::string>{});
    }
    EXPECT_FALSE(journals_.Follows(path));
}

// Every modified buffer has its journal, however many there are: the files
// synced in the background are not a fixed few.
TEST_F(JournalTest, EveryModifiedBufferHasAJournal) {
    constexpr int kBuffers = 150;
    for (int i = 0; i < kBuffers; ++i) {
        auto editor = ws_.Init(fmt::format("f{}.txt", i), WithLog::No);
        ASSERT_TRUE(editor);
        (*editor)->Append("x");
    }
    EXPECT_EQ(journalFiles().size(), static_cast<std::size_t>(kBuffers));
    EXPECT_EQ(warnings_, std::vector<std::string>{});
    for (int i = 0; i < kBuffers; ++i) {
        auto kept = rebuilt(at(fmt::format("f{}.txt", i)));
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, std::vector<std::string>{"x"});
    }
}

// While its editor runs, its lock file cannot be taken: a start-up of another
// editor leaves its journal alone, and a load elsewhere hears of it. Looking
// never locks the journal itself, and once the editor is gone its journal is
// any start's.
TEST_F(JournalTest, AJournalIsLeftAloneWhileItsEditorRuns) {
    auto editor = ws_.Load("new.txt");
    ASSERT_TRUE(editor);
    ASSERT_TRUE((*editor)->Insert(1, 1, "text"));
    const std::string name = journals_.JournalOf((*editor)->Path());
    std::vector<std::string> lockFiles;
    for (const auto& entry : std::filesystem::directory_iterator(state_ + "/editors"))
        lockFiles.push_back(entry.path().string());
    ASSERT_EQ(lockFiles.size(), 1u);
    fileio::UniqueFd lock(::open(lockFiles.front().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lock.IsOpen());
    EXPECT_NE(::flock(lock.Get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(RecoverJournals(StateFolder(state_)).empty());
    EXPECT_TRUE(fileio::Stat(name));

    // Its own journals are no other editor's.
    EXPECT_FALSE(ws_.EditedElsewhere((*editor)->Path()));
    Journals elsewhere(StateFolder(state_), [](std::string_view) {});
    EXPECT_TRUE(elsewhere.HeldElsewhere((*editor)->Path()));
    EXPECT_FALSE(elsewhere.HeldElsewhere(at("other.txt")));
    fileio::UniqueFd journal(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(journal.IsOpen());
    EXPECT_EQ(::flock(journal.Get(), LOCK_EX | LOCK_NB), 0) << "the journal itself is locked";
}

// Beyond the size whose bytes it copies into itself, a journal names a copy
// of the loaded file's bytes beside it, and rebuilds from that whatever
// becomes of the file; up to that size it holds the bytes themselves.
TEST_F(JournalTest, ALargeFileIsKeptByACopy) {
    const std::string big = std::string(Journals::kBlockLimit, 'b') + "\nend";
    ASSERT_TRUE(WriteFile(at("big.txt"), big));
    ASSERT_TRUE(WriteFile(at("copied.txt"), big.substr(0, Journals::kBlockLimit)));
    for (auto [name, base] : {std::pair{"big.txt", journal::BaseKind::Copied},
                              std::pair{"copied.txt", journal::BaseKind::Block}}) {
        SCOPED_TRACE(name);
        auto editor = ws_.Load(name);
        ASSERT_TRUE(editor);
        ASSERT_TRUE((*editor)->Insert(1, 1, "the "));
        const std::string journalName = journals_.JournalOf((*editor)->Path());
        auto bytes = fileio::ReadFile(journalName);
        ASSERT_TRUE(bytes);
        auto contents = journal::Read(*bytes);
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->base, base);
        if (base == journal::BaseKind::Copied) {
            // Beside the journal, named after it, holding the file's bytes.
            EXPECT_EQ(contents->copy, journalName.substr(0, journalName.size() - kJournalSuffix.size()) + ".base");
            auto copy = fileio::ReadFile(contents->copy);
            ASSERT_TRUE(copy) << copy.error().message;
            EXPECT_TRUE(*copy == big);
        }
        auto kept = rebuilt((*editor)->Path());
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(*kept, (*editor)->Lines());
    }

    // Whatever becomes of the file, the copy rebuilds the buffer.
    auto* editor = *ws_.Load("big.txt");
    const std::vector<std::string> lines = editor->Lines();
    const std::string copy = journal::Read(*fileio::ReadFile(journals_.JournalOf(editor->Path())))->copy;
    ASSERT_TRUE(WriteFile(at("big.txt"), "another program's text"));
    EXPECT_EQ(rebuilt(editor->Path()), lines);
    ASSERT_EQ(::unlink(at("big.txt").c_str()), 0);
    EXPECT_EQ(rebuilt(editor->Path()), lines);
    EXPECT_EQ(editor->Lines(), lines) << "the buffer itself never changes";

    // Saved, the journal goes, and the copy with it.
    ASSERT_TRUE(ws_.Save("big.txt"));
    EXPECT_FALSE(fileio::Stat(copy));
    EXPECT_EQ(journalFiles().size(), 1u) << "copied.txt's journal alone";
}

// A journal that cannot be made (the state folder's place taken by a file)
// is said once, and the edits go on as ever.
TEST_F(JournalTest, AJournalThatCannotBeMadeIsAWarningNotAFailure) {
    ASSERT_TRUE(WriteFile(StateHomeFor(dir_.Path()), "in the way"));
    auto editor = ws_.Load("a.txt");
    ASSERT_TRUE(editor);
    ASSERT_TRUE((*editor)->Insert(1, 1, "one"));
    (*editor)->Append("two");
    ASSERT_TRUE((*editor)->Undo());
    EXPECT_EQ((*editor)->Lines(), std::vector<std::string>{"one"});
    EXPECT_EQ(warnings_, std::vector<std::string>{"[journal warning] mkdir " + StateHomeFor(dir_.Path()) +
                                                  ": not a directory; the newest changes are not protected"});
    EXPECT_TRUE(journals_.JournalOf((*editor)->Path()).empty());

    // Once the folder can be made, the next change starts a journal again.
    ASSERT_EQ(::unlink(StateHomeFor(dir_.Path()).c_str()), 0);
    ASSERT_TRUE((*editor)->Redo());
    auto kept = rebuilt((*editor)->Path());
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(warnings_.size(), 1u);
}

// The state folder's disk fills up: the journal keeps every change it took,
// whole (a record cut short is no change), the warning is said once, and
// the edits go on; a journal never takes a change after one it missed. Once
// there is room again, the next change writes a journal of the whole text.
TEST_F(JournalTest, AJournalThatCannotBeWrittenKeepsWhatItHasAndResumes) {
    SmallDisk disk(StateHomeFor(dir_.Path()), std::size_t{2} << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_TRUE(WriteFile(at("a.txt"), "base"));
    auto loaded = ws_.Load("a.txt");
    ASSERT_TRUE(loaded);
    TextEditor& editor = **loaded;
    editor.Append("first");
    ASSERT_TRUE(rebuilt(editor.Path()));
    ASSERT_TRUE(disk.FillLeaving(std::size_t{8} << 10));

    const std::string filling(2000, 'x');
    std::vector<std::string> before;
    for (int edits = 0; warnings_.empty() && edits < 10000; ++edits) {
        before = editor.Lines();
        editor.Append(filling);
    }
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].starts_with("[journal warning] write " + state_ + "/journals/")) << warnings_[0];
    EXPECT_TRUE(warnings_[0].ends_with(": no space left on device; the newest changes are not protected"))
        << warnings_[0];
    EXPECT_EQ(kept(editor.Path()), before);
    editor.Append("while full");
    ASSERT_TRUE(editor.Undo());
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(kept(editor.Path()), before);
    EXPECT_EQ(warnings_.size(), 1u);

    ASSERT_TRUE(disk.Free());
    editor.Append("room again");
    EXPECT_EQ(kept(editor.Path()), editor.Lines());
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(kept(editor.Path()), editor.Lines());
    EXPECT_EQ(warnings_.size(), 1u);

    // A change no record can tell (an undo past a save, which needs a new
    // journal of the text it leaves) on a full disk: said again, as the
    // journal worked since, and caught up by a journal of the whole text.
    ASSERT_TRUE(ws_.Save("a.txt"));
    ASSERT_TRUE(disk.FillLeaving(0));
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(journals_.JournalOf(editor.Path()), "");
    EXPECT_EQ(warnings_.size(), 2u);
    ASSERT_TRUE(disk.Free());
    editor.Append("caught up");
    EXPECT_EQ(kept(editor.Path()), editor.Lines());
}

// A copy of a file's bytes whose journal is gone (an editor that ended
// between the two) goes at the next start once nobody holds its lock; one
// whose journal is there, or whose editor still runs, stays.
TEST_F(JournalTest, ACopyWithoutItsJournalGoesOnceItsEditorIsGone) {
    ASSERT_TRUE(journals_.CopyFolder());
    const std::string folder = state_ + "/journals/";
    for (const char* name : {"orphan.base", "held.base", "paired.base"})
        ASSERT_TRUE(WriteFile(folder + name, "bytes"));
    ASSERT_TRUE(WriteFile(folder + "paired.journal", "not a journal this editor reads"));
    const int held = ::open((folder + "held.base").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    (void)RecoverJournals(StateFolder(state_));
    ::close(held);
    std::string left;
    for (const char* name : {"orphan.base", "held.base", "paired.base"})
        left += fileio::Stat(folder + name) ? std::string(name) + " " : "";
    EXPECT_EQ(left, "held.base paired.base ");
}

// --- The state folder ---

// Sets an environment variable for one test, and puts it back after.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    }
    ~EnvironmentVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StateFolder, IsFoundWhereTheEnvironmentSays) {
    struct Case {
        const char* stateHome;
        const char* home;
        const char* expected;  // nullptr: the password database's home
    };
    const Case cases[] = {
        {"/xdg/state", "/home/me", "/xdg/state/lined"},
        {"/xdg/state/", "/home/me", "/xdg/state/lined"},
        {"relative/state", "/home/me", "/home/me/.local/state/lined"},
        {"", "/home/me", "/home/me/.local/state/lined"},
        {nullptr, "/home/me", "/home/me/.local/state/lined"},
        {nullptr, nullptr, nullptr},
        {nullptr, "relative", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
        EnvironmentVariable stateHome("XDG_STATE_HOME", c.stateHome);
        EnvironmentVariable home("HOME", c.home);
        auto folder = StateFolder::Locate().Path();
        ASSERT_TRUE(folder) << folder.error().message;
        if (c.expected) {
            EXPECT_EQ(*folder, c.expected);
        } else {
            EXPECT_TRUE(folder->ends_with("/.local/state/lined")) << *folder;
            EXPECT_TRUE(path::IsAbs(*folder)) << *folder;
        }
    }
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The folder, and every directory made for it, is the user's alone; one that
// let others in is narrowed, and one that another user owns is refused.
TEST(StateFolder, IsTheUsersAlone) {
    ScratchDir dir;
    StateFolder folder(dir / "made/for/it/lined");
    auto journals = folder.Make("journals");
    ASSERT_TRUE(journals) << journals.error().message;
    EXPECT_EQ(*journals, dir / "made/for/it/lined/journals");
    for (const char* made : {"made", "made/for", "made/for/it", "made/for/it/lined", "made/for/it/lined/journals"})
        EXPECT_EQ(modeOf(dir / made), 0700u) << made;

    ASSERT_EQ(::chmod((dir / "made/for/it/lined").c_str(), 0755), 0);
    ASSERT_TRUE(folder.Make());
    EXPECT_EQ(modeOf(dir / "made/for/it/lined"), 0700u);

    ASSERT_EQ(::chown((dir / "made/for/it/lined").c_str(), kNobody, kNobody), 0);
    auto refused = folder.Make();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, dir / "made/for/it/lined" + ": not owned by you");
}

}  // namespace
