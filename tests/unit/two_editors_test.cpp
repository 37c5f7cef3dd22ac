// Two editors working in one directory at once, as two terminals in one
// project do: neither silently writes over the other's save, and their state
// files never mix.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/rounds.h"
#include "workspace/state.h"
#include "tests/support/write_file.h"

namespace {

TEST(TwoEditors, TheSecondSaveAsksBeforeOverwritingTheFirst) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "shared"));
    EditorProcess first(dir.Path());
    EditorProcess second(dir.Path());
    ASSERT_TRUE(first.Started() && second.Started());
    first.Send("load a.txt\nappend \"from the first\"\n");
    second.Send("load a.txt\nappend \"from the second\"\n");
    ASSERT_TRUE(first.WaitFor("已追加\n> "));
    ASSERT_TRUE(second.WaitFor("已追加\n> "));
    first.Send("save\n");
    ASSERT_TRUE(first.WaitFor("已保存当前文件\n> ")) << first.Output();

    const std::string question = "文件已被其他程序修改，是否覆盖? (y/n) [" + (dir / "a.txt") + "]: ";
    second.Send("save\n");
    ASSERT_TRUE(second.WaitFor(question)) << second.Output();
    second.Send("n\n");
    ASSERT_TRUE(second.WaitFor("错误: 已取消\n> ")) << second.Output();
    EXPECT_EQ(ReadBack(dir / "a.txt"), "shared\nfrom the first");

    // Asked again at exit, for the buffer still modified: yes writes over it.
    second.Send("exit\ny\ny\n");
    ASSERT_TRUE(second.WaitFor("文件已修改，是否保存? (y/n) [" + (dir / "a.txt") + "]: " + question +
                               "已退出并保存工作区状态\n"))
        << second.Output();
    EXPECT_EQ(ReadBack(dir / "a.txt"), "shared\nfrom the second");
    first.CloseInput();
    EXPECT_EQ(first.Finish(), 0);
    second.CloseInput();
    EXPECT_EQ(second.Finish(), 0);
}

// Each round both editors start with no state file and end at the same
// moment, one with a long workspace and one with an empty one. The file left
// is always one of the two whole.
TEST(TwoEditors, EndingTogetherLeaveOneWholeStateFile) {
    ScratchDir dir;
    std::string loads;
    for (int i = 0; i < 40; ++i)
        loads += "load file-with-a-rather-long-name-" + std::to_string(i) + ".txt\n";
    for (int round = 0; round < RaceRounds(150, 30); ++round) {
        ::unlink((dir / ".editor_workspace").c_str());
        auto busy = std::make_unique<EditorProcess>(dir.Path());
        auto idle = std::make_unique<EditorProcess>(dir.Path());
        ASSERT_TRUE(busy->Started() && idle->Started());
        busy->Send(loads);
        ASSERT_TRUE(busy->WaitFor("-39.txt\n> ")) << busy->Output();
        busy->CloseInput();
        idle->CloseInput();
        ASSERT_EQ(busy->Finish(), 0);
        ASSERT_EQ(idle->Finish(), 0);

        auto state = StateKeeper(dir.Path()).Load();
        ASSERT_TRUE(state) << "round " << round << ": " << state.error().message << "\n"
                           << ReadBack(dir / ".editor_workspace");
        EXPECT_TRUE(state->Editors.empty() || state->Editors.size() == 40) << "round " << round;
    }
}

}  // namespace
