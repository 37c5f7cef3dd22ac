// Running out of memory fails the command that needed it with "内存不足" and
// changes nothing: the editor is run under an address-space limit on a file,
// and on a command line, that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <sys/wait.h>

#include "store/file_read.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "workspace/state.h"
#include "tests/support/write_file.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// About 63 MB of short lines.
std::string bigFile() {
    std::string text;
    text.reserve(64 * kMiB);
    for (int i = 0; text.size() < 63 * kMiB; ++i)
        fmt::format_to(std::back_inserter(text), "line {:07} of a file too big for the memory left\n", i);
    return text;
}

class OutOfMemory : public testing::Test {
protected:
    void SetUp() override {
#ifdef LINED_SANITIZED
        GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#endif
    }
};

// Under each limit the big load either fits or fails whole; a command line
// larger than the memory never fits. Whatever happened, the other buffer, its
// undo history, its log and the workspace are as they were, and the editor
// goes on with the next line.
TEST_F(OutOfMemory, ACommandThatRunsOutChangesNothing) {
    const std::string big = bigFile();
    for (std::size_t limitMiB : {48, 96}) {
        SCOPED_TRACE(fmt::format("limit {} MiB", limitMiB));
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "small.txt", "# log\nkept"));
        ASSERT_TRUE(WriteFile(dir / "big.txt", big));

        EditorProcess editor(dir.Path(), {.setup = [limitMiB] { LimitMemory(limitMiB * kMiB); }});
        ASSERT_TRUE(editor.Started());
        editor.Send("load small.txt\nappend \"unsaved\"\nload big.txt\n");
        // The big load has answered, one way or the other, when a prompt follows
        // the one after the append.
        constexpr std::string_view appended = "已追加\n> ";
        ASSERT_TRUE(editor.WaitUntil([&](const std::string& out) {
            auto at = out.find(appended);
            return at != std::string::npos && out.find("\n> ", at + appended.size()) != std::string::npos;
        })) << editor.Output();
        editor.Send("edit small.txt\nundo\nredo\nshow\nsave\n");
        // A line of 60 MB with what looks like commands in its middle and at its
        // end: it is dropped whole, up to its line end, and nothing of it runs.
        std::thread feeder([&editor] {
            std::string huge = "append \"" + std::string(30 * kMiB, 'x') + "\"\tshow ";
            huge.append(30 * kMiB, 'y');
            huge.append(" close\nshow\neditor-list\nexit\n");
            editor.Send(huge);
            editor.CloseInput();
        });
        int status = editor.Finish();
        feeder.join();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        const std::string& out = editor.Output();
        const bool bigLoaded = out.find("已加载: " + (dir / "big.txt") + "\n") != std::string::npos;
        if (limitMiB <= 48) {
            EXPECT_FALSE(bigLoaded);
        }
        const std::string loadBig = bigLoaded ? "已加载: " + (dir / "big.txt") + "\n" : "错误: 内存不足\n";
        const std::string listing = bigLoaded ? "  big.txt\n* small.txt\n" : "* small.txt\n";
        EXPECT_EQ(out, "> 已加载: " + (dir / "small.txt") + "\n" +
                           "> 已追加\n"
                           "> " + loadBig +
                           "> 已切换活动文件\n"
                           "> 已撤销\n"
                           "> 已重做\n"
                           "> 1: # log\n2: kept\n3: unsaved\n"
                           "> 已保存当前文件\n"
                           "> 错误: 内存不足\n"
                           "> 1: # log\n2: kept\n3: unsaved\n"
                           "> " + listing +
                           "> 已退出并保存工作区状态\n");

        EXPECT_EQ(ReadBack(dir / "small.txt"), "# log\nkept\nunsaved");
        EXPECT_EQ(ReadBack(dir / "big.txt").size(), big.size());
        auto state = StateKeeper(dir.Path()).Load();
        ASSERT_TRUE(state) << state.error().message;
        EXPECT_EQ(state->Active, dir / "small.txt");
        EXPECT_EQ(state->Editors.size(), bigLoaded ? 2u : 1u);
        // The log has the commands that ran on small.txt, and nothing else.
        auto log = ReadBack(dir / ".small.txt.log");
        std::vector<std::string> commands;
        for (std::size_t start = 0, lf; (lf = log.find('\n', start)) != std::string::npos; start = lf + 1) {
            auto line = log.substr(start, lf - start);
            commands.push_back(line.starts_with("session start at ") ? "session" : line.substr(18));
        }
        std::vector<std::string> expected = {"session", "load small.txt", "append \"unsaved\"", "edit small.txt",
                                             "undo", "redo", "show", "save", "show",
                                             };
        EXPECT_EQ(commands, expected);
    }
}

// At start, a file of the workspace too big for the memory left is skipped as
// a file that cannot be read; the rest of the workspace comes back.
TEST_F(OutOfMemory, StartUpSkipsAFileThatDoesNotFit) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "small.txt", "small"));
    ASSERT_TRUE(WriteFile(dir / "big.txt", bigFile()));
    WorkspaceState saved{{{dir / "small.txt", true}, {dir / "big.txt", false}}, dir / "big.txt", {dir / "small.txt"}};
    ASSERT_TRUE(StateKeeper(dir.Path()).Save(saved));

    EditorProcess editor(dir.Path(), {.setup = [] { LimitMemory(48 * kMiB); }});
    ASSERT_TRUE(editor.Started());
    editor.Send("editor-list\nshow\n");
    editor.CloseInput();
    int status = editor.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(editor.Output(), "> * small.txt [modified]\n> 1: small\n> 文件已修改，是否保存? (y/n) [" +
                                   (dir / "small.txt") + "]: ");
    EXPECT_TRUE(fileio::ReadFile(dir / ".small.txt.log"));
}

}  // namespace
