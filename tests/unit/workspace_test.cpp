// Workspace cases that a transcript cannot set up: files that change under an open
// buffer, and a decider that answers from a script.
#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/error.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/warnings_to.h"
#include "workspace/state.h"

namespace {

namespace fs = std::filesystem;

class ScriptedDecider : public SaveDecider {
public:
    std::deque<Result<bool>> answers;
    std::vector<std::string> asked;
    Result<bool> ConfirmSave(const std::string& path) override { return answer(path); }
    Result<bool> ConfirmOverwrite(const std::string& path) override { return answer("overwrite " + path); }

private:
    Result<bool> answer(const std::string& question) {
        asked.push_back(question);
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class WorkspaceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::string at(const std::string& name) const { return (fs::path(dir_) / name).string(); }

    ScratchDir scratch_;
    std::string dir_ = scratch_.Path();
    Bus bus_;
    Manager logger_{WarningsTo(STDOUT_FILENO)};
    ScriptedDecider decider_;
    StateKeeper keeper_{dir_};
};

// A device put where the file of a new buffer was to be (here one that would
// fail every write; /dev/null would take the text and keep none) is never
// written: the save is refused in load's words.
TEST_F(WorkspaceTest, SaveIntoADeviceIsRefusedAndKeepsTheBufferModified) {
    Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
    auto editor = ws.Load("full.txt");
    ASSERT_TRUE(editor);
    (*editor)->Append("text that must not be lost");
    fs::create_symlink("/dev/full", at("full.txt"));

    auto saved = ws.Save("");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "不是普通文件: " + at("full.txt"));
    EXPECT_TRUE((*editor)->IsModified());
    EXPECT_EQ((*editor)->Lines(), std::vector<std::string>{"text that must not be lost"});

    auto all = ws.SaveAll();
    ASSERT_FALSE(all);
    EXPECT_TRUE((*editor)->IsModified());
}

TEST_F(WorkspaceTest, SaveThroughARegularFileFailsWithTheSystemsReason) {
    Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
    ASSERT_TRUE(ws.Load("sub/a.txt"));
    std::ofstream(at("sub")) << "a plain file where a directory should be";

    auto saved = ws.Save("sub/a.txt");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "mkdir " + at("sub") + ": not a directory");
    EXPECT_TRUE((*ws.ActiveEditor())->IsModified());
}

TEST_F(WorkspaceTest, CloseAsksOnlyForModifiedBuffersAndKeepsThemOnFailure) {
    std::ofstream(at("a.txt")) << "a";
    Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
    ASSERT_TRUE(ws.Load("a.txt"));
    ASSERT_TRUE(ws.Load("b.txt"));  // missing: modified

    decider_.answers.push_back(std::unexpected(EndOfInputError()));
    auto closed = ws.Close("");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::EndOfInput);
    EXPECT_EQ(decider_.asked, std::vector<std::string>{at("b.txt")});
    EXPECT_EQ(ws.List().size(), 2u);

    decider_.answers.push_back(true);
    ASSERT_TRUE(ws.Close(""));
    EXPECT_EQ(ReadBack(at("b.txt")), "");
    EXPECT_EQ((*ws.ActiveEditor())->Path(), at("a.txt"));

    ASSERT_TRUE(ws.Close("a.txt"));  // not modified: no question
    EXPECT_EQ(decider_.asked.size(), 2u);
    EXPECT_EQ(ws.ActiveEditor().error().message, "没有活动文件");
}

TEST_F(WorkspaceTest, HistoryDecidesTheActiveBufferAfterClose) {
    Workspace ws(dir_, &bus_, keeper_, logger_, nullptr);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(ws.Load(name));
    ASSERT_TRUE(ws.Edit("a"));
    ASSERT_TRUE(ws.Close("a"));  // history was a, c, b
    EXPECT_EQ((*ws.ActiveEditor())->Path(), at("c"));
    ASSERT_TRUE(ws.Close("b"));
    EXPECT_EQ((*ws.ActiveEditor())->Path(), at("c"));
}

TEST_F(WorkspaceTest, OneBufferPerPathHoweverItIsWritten) {
    Workspace ws(dir_, &bus_, keeper_, logger_, nullptr);
    auto first = ws.Load("x.txt");
    ASSERT_TRUE(first);
    (*first)->Append("unsaved");
    for (std::string spelling : {std::string("./x.txt"), at("x.txt"), std::string("sub/../x.txt"), dir_ + "//x.txt"}) {
        auto again = ws.Load(spelling);
        ASSERT_TRUE(again) << spelling;
        EXPECT_EQ(*again, *first) << spelling;
    }
    EXPECT_EQ((*first)->Lines(), std::vector<std::string>{"unsaved"});
    EXPECT_EQ(ws.List().size(), 1u);
}

TEST_F(WorkspaceTest, InitRefusesAnOpenBufferAndAnExistingFile) {
    Workspace ws(dir_, &bus_, keeper_, logger_, nullptr);
    auto created = ws.Init("new.txt", WithLog::No);
    ASSERT_TRUE(created);
    (*created)->Append("keep me");

    auto again = ws.Init("new.txt", WithLog::Yes);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "文件已存在: " + at("new.txt"));
    EXPECT_EQ((*ws.ActiveEditor())->Lines(), std::vector<std::string>{"keep me"});
    EXPECT_EQ(logger_.ActivePaths(), std::vector<std::string>{});  // the refused with-log left no log on

    fs::create_directory(at("dir"));
    EXPECT_EQ(ws.Init("dir", WithLog::No).error().message, "文件已存在: " + at("dir"));
}

// Another program writing a file under an open buffer: the save asks before
// writing over it, and no or the end of input leaves that program's text.
TEST_F(WorkspaceTest, SaveAsksBeforeOverwritingAnotherProgramsChange) {
    std::ofstream(at("a.txt")) << "a";
    std::ofstream(at("same.txt")) << "same";
    Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
    ASSERT_TRUE(ws.Load("same.txt"));
    ASSERT_TRUE(ws.Load("missing.txt"));
    auto editor = ws.Load("a.txt");
    ASSERT_TRUE(editor);
    (*editor)->Append("mine");
    auto theirs = [&](const std::string& name, const std::string& text) {
        std::ofstream(at(name + ".new")) << text;
        fs::rename(at(name + ".new"), at(name));
    };
    theirs("a.txt", "theirs");

    decider_.answers.push_back(false);
    auto declined = ws.Save("");
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(declined.error().message, "已取消");
    EXPECT_EQ(ReadBack(at("a.txt")), "theirs");
    EXPECT_TRUE((*editor)->IsModified());

    decider_.answers.push_back(true);
    ASSERT_TRUE(ws.Save(""));
    EXPECT_EQ(ReadBack(at("a.txt")), "a\nmine");
    ASSERT_TRUE(ws.Save(""));  // its own save is no change
    ASSERT_TRUE(ws.Save("same.txt"));
    EXPECT_EQ(decider_.asked, (std::vector<std::string>{"overwrite " + at("a.txt"), "overwrite " + at("a.txt")}));

    // A file that was missing when loaded and is there now has changed too;
    // the end of input at the question fails the save as it fails the others.
    theirs("missing.txt", "made meanwhile");
    decider_.answers.push_back(std::unexpected(EndOfInputError()));
    auto all = ws.SaveAll();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, ErrorKind::EndOfInput);
    EXPECT_EQ(ReadBack(at("missing.txt")), "made meanwhile");

    // Closing with a save asks both questions.
    decider_.answers.push_back(true);
    decider_.answers.push_back(false);
    auto closed = ws.Close("missing.txt");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(decider_.asked.back(), "overwrite " + at("missing.txt"));
    EXPECT_EQ(ws.List().size(), 3u);
    EXPECT_EQ(ReadBack(at("missing.txt")), "made meanwhile");
}

// Random opens, creations, switches and closes: after every step the
// workspace keeps its invariants, and the active buffer is the most recently
// used one still open.
TEST_F(WorkspaceTest, HistoryStaysTheOpenBuffersMostRecentFirst) {
    Workspace ws(dir_, &bus_, keeper_, logger_, nullptr);
    std::mt19937 random(15);
    auto pick = [&](int high) { return std::uniform_int_distribution<int>(0, high)(random); };
    const std::string names[] = {"a", "b", "c", "d", "e"};
    std::vector<std::string> recent;  // the model: open paths, most recently used first
    for (int step = 0; step < 400; ++step) {
        const auto& name = names[pick(4)];
        auto path = at(name);
        bool open = std::find(recent.begin(), recent.end(), path) != recent.end();
        auto use = [&] {
            std::erase(recent, path);
            recent.insert(recent.begin(), path);
        };
        switch (pick(3)) {
        case 0:
            ASSERT_TRUE(ws.Load(name));
            use();
            break;
        case 1:
            if (auto created = ws.Init(name, WithLog::No); created) {
                ASSERT_FALSE(open);
                ASSERT_TRUE(ws.Save(name));  // so that a later init finds it there
                use();
            }
            break;
        case 2:
            if (ws.Edit(name)) {
                ASSERT_TRUE(open);
                use();
            }
            break;
        default:
            if (pick(1) == 0 && !recent.empty()) {
                ASSERT_TRUE(ws.Close(""));
                recent.erase(recent.begin());
            } else if (ws.Close(name)) {
                ASSERT_TRUE(open);
                std::erase(recent, path);
            }
            break;
        }
        auto checked = ws.CheckInvariants();
        ASSERT_TRUE(checked) << "step " << step << ": " << checked.error().message;
        auto active = ws.ActiveEditor();
        ASSERT_EQ(active ? (*active)->Path() : std::string(), recent.empty() ? std::string() : recent.front())
            << "step " << step;
        ASSERT_EQ(ws.List().size(), recent.size()) << "step " << step;
    }
}

// File content as a loaded buffer holds it.
TEST(LoadedLines, CutsAtLineFeedsAndCarriageReturnLineFeeds) {
    struct Case {
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a\rb"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"a\nb\r", {"a", "b\r"}},
        {std::string("\0\xFF\n", 3), {std::string("\0\xFF", 2)}},
    };
    for (const auto& c : cases) {
        TextEditor editor("/x.txt", std::make_shared<const std::string>(c.data), false);
        EXPECT_EQ(editor.Lines(), c.lines) << c.data;
    }
}

}  // namespace

namespace {

// Sets a file's modification time, seconds after an arbitrary moment.
void touchAt(const std::string& file, int seconds) {
    fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
}

TEST_F(WorkspaceTest, RecoveryFilesNamedAreThoseNotOlderThanTheirFileOrWithoutOne) {
    struct Case {
        const char* name;
        int at;  // modification time; -1: not made
        bool named;
    };
    // a.txt was saved at 100.
    const Case cases[] = {
        {"a.txt.save", 50, false},     // older than the file: dealt with already
        {"a.txt.save.1", 150, true},
        {"a.txt.save.12", 200, true},  // in the order of their numbers
        {"a.txt.save.2", 150, true},
        {"a.txt.save.3", 100, true},   // the file's own time: a save may not be after it
        {"a.txt.save.9", 150, true},   // numbers of every first digit, 1 to 9999
        {"a.txt.save.95", 150, true},
        {"a.txt.save.9999", 150, true},
        {"a.txt.save.10000", 150, false},
        {"a.txt.save.09", 150, false},
        {"a.txt.save.0", 150, false},  // not a name the editor gives
        {"a.txt.saved", 150, false},
        {"a.txt.save.x", 150, false},
        {"b.txt.save", 10, true},      // b.txt is missing: any recovery file counts
    };
    std::ofstream(at("a.txt")) << "saved";
    Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
    ASSERT_TRUE(ws.Load("a.txt"));
    ASSERT_TRUE(ws.Load("b.txt"));
    touchAt(at("a.txt"), 100);
    std::vector<std::string> expected;
    for (const auto& one : cases) {
        std::ofstream(at(one.name)) << "kept";
        touchAt(at(one.name), one.at);
    }
    fs::create_directory(at("b.txt.save.1"));  // a directory is no recovery file
    for (const char* name : {"a.txt.save.1", "a.txt.save.2", "a.txt.save.3", "a.txt.save.9", "a.txt.save.12",
                             "a.txt.save.95", "a.txt.save.9999", "b.txt.save"})
        expected.push_back(at(name));

    EXPECT_EQ(ws.RecoveryFilesFound(), expected);
}

}  // namespace

namespace {

// Recovery files take the first free name; whatever stands at a name (a file,
// a directory, even a dangling link) is left alone.
TEST_F(WorkspaceTest, RecoveryTakesTheFirstFreeNameAndTouchesNothingThatIsThere) {
    const std::string longName = std::string(250, 'n');  // NAME.save: 255 bytes, the longest a name may be
    struct Case {
        const char* what;
        std::string file;
        std::function<void(const fs::path&)> plant;
        std::string expected;  // the recovery file's name, or the error
    };
    const std::vector<Case> cases = {
        {"nothing there", "a.txt", [](const fs::path&) {}, "a.txt.save"},
        {"a file there", "a.txt", [](const fs::path& d) { std::ofstream(d / "a.txt.save") << "older"; },
         "a.txt.save.1"},
        {"a directory and a dangling link there", "a.txt",
         [](const fs::path& d) {
             fs::create_directory(d / "a.txt.save");
             fs::create_symlink(d / "nowhere", d / "a.txt.save.1");
         },
         "a.txt.save.2"},
        {"a name as long as names go", longName, [](const fs::path&) {}, longName + ".save"},
        {"every name taken", "a.txt",
         [](const fs::path& d) {
             std::ofstream(d / "a.txt.save");
             for (int n = 1; n <= 9999; ++n)
                 std::ofstream(d / ("a.txt.save." + std::to_string(n)));
         },
         "open {DIR}/a.txt.save.9999: file exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.plant(fs::path(dir_));
        Workspace ws(dir_, &bus_, keeper_, logger_, &decider_);
        auto editor = ws.Load(c.file);
        ASSERT_TRUE(editor);
        (*editor)->Append("unsaved");

        auto recovered = ws.Recover();
        ASSERT_EQ(recovered.size(), 1u);
        if (recovered[0].Saved) {
            EXPECT_EQ(*recovered[0].Saved, at(c.expected));
            EXPECT_EQ(ReadBack(at(c.expected)), "unsaved");
        } else {
            std::string expected = c.expected;
            expected.replace(expected.find("{DIR}"), 5, dir_);
            EXPECT_EQ(recovered[0].Saved.error().message, expected);
        }
        EXPECT_FALSE(fs::exists(at("nowhere")));
        EXPECT_TRUE((*editor)->IsModified());
    }
}

}  // namespace
