// Ctrl-C typed at a terminal while a large file loads: the load stops where
// it is, "已中断" is printed, nothing is opened and the editor goes on at its
// prompt. The editor is caught in the middle of the load
// (tests/support/load_under_way.h), so the test does not depend on how fast the
// machine reads.
#include "pty_terminal.h"

#include "tests/support/load_under_way.h"

namespace {

using namespace pty_test;
namespace fs = std::filesystem;
using load_under_way::BytesRead;
using load_under_way::HoldsOpen;
using load_under_way::MakeSparseFile;
using load_under_way::StopWhileOpen;

// Large enough that reading it takes a good part of a second on any machine;
// it takes no room on the disk.
constexpr off_t kHugeFile = off_t{2} << 30;
constexpr int kTries = 3;

using LongLoadAtATerminal = TerminalTest;

TEST_F(LongLoadAtATerminal, CtrlCStopsItAndTheEditorGoesOn) {
    const std::string huge = (dir_ / "huge.bin").string();
    ASSERT_TRUE(MakeSparseFile(huge, kHugeFile));
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        Terminal term(dir_);
        ASSERT_TRUE(term.WaitFor("> "));
        term.Type("load huge.bin\r");
        if (!StopWhileOpen(term.Pid(), huge, patience)) {
            ASSERT_LT(attempt, kTries) << "the load was never caught under way:\n" << term.Output();
            continue;
        }
        const long long readBefore = BytesRead(term.Pid());
        ASSERT_GE(readBefore, 0);
        term.Type("\x03");  // the terminal sends SIGINT; it waits until the editor goes on
        ASSERT_EQ(::kill(term.Pid(), SIGCONT), 0);
        ASSERT_TRUE(term.WaitFor("已中断\r\n> "));

        // It stopped where it was: it read little more of the file, and let it go.
        EXPECT_LT(BytesRead(term.Pid()) - readBefore, kHugeFile / 8) << "the load went on after Ctrl-C";
        EXPECT_FALSE(HoldsOpen(term.Pid(), fs::weakly_canonical(huge).string()));
        EXPECT_EQ(term.Output().find("已加载"), std::string::npos) << term.Output();

        // Nothing was opened, and the editor goes on.
        term.Type("show\r");
        ASSERT_TRUE(term.WaitFor("错误: 没有活动文件\r\n> "));
        term.Type("load \"my notes.txt\"\r");
        ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
        ASSERT_TRUE(term.WaitFor("> "));
        term.Type("exit\r");
        ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
        int status = term.WaitForEnd();
        ASSERT_TRUE(WIFEXITED(status)) << term.Output();
        return;
    }
}

}  // namespace
