// A termination that comes while a large file loads: the load stops where it
// is, opens nothing, and the editor goes on to keep the other buffers' text
// and end by the signal. Run against the built editor, caught in the middle
// of the load (tests/support/load_under_way.h).
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>

#include "store/file_read.h"
#include "tests/support/editor_process.h"
#include "tests/support/load_under_way.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"
#include "workspace/state.h"

namespace {

using load_under_way::MakeSparseFile;
using load_under_way::StopWhileOpen;

// Large enough that reading it takes a good part of a second on any machine,
// which is the time a test has to catch the load under way; it takes no room
// on the disk, and a load stopped early takes little memory.
constexpr off_t kHugeFile = off_t{2} << 30;

// Tries to catch a load stopped in the middle a few times, in case the test
// was held up long enough for the whole file to be read first.
constexpr int kTries = 3;

struct Ending {
    const char* name;
    int signo;
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class TerminationDuringALoad : public testing::TestWithParam<Ending> {};

TEST_P(TerminationDuringALoad, StopsItAndKeepsTheOtherBuffers) {
    const int signo = GetParam().signo;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "one"));
        ASSERT_TRUE(MakeSparseFile(dir / "huge.bin", kHugeFile));
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send("load a.txt\nappend \"added\"\n");
        ASSERT_TRUE(editor.WaitFor("已追加\n> ")) << editor.Output();
        editor.Send("load huge.bin\n");
        if (!StopWhileOpen(editor.Pid(), dir / "huge.bin", EditorProcess::kPatience)) {
            ASSERT_LT(attempt, kTries) << "the load was never caught under way:\n" << editor.Output();
            continue;
        }
        ::kill(editor.Pid(), signo);
        ::kill(editor.Pid(), SIGCONT);
        int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << editor.Output();
        EXPECT_EQ(WTERMSIG(status), signo);
        // The other buffer's text is kept, and said so, as at any termination.
        EXPECT_EQ(ReadBack(dir / "a.txt.save"), "one\nadded");
        EXPECT_TRUE(editor.Output().ends_with("已追加\n> \n未保存的修改已写入: " + (dir / "a.txt.save") + "\n"))
            << editor.Output();
        // The load went no further: nothing was opened, so the workspace
        // stored at the end does not hold the file. (A load that ran to its
        // end first would have opened it.)
        auto state = StateKeeper(dir.Path()).Load();
        ASSERT_TRUE(state) << state.error().message;
        ASSERT_EQ(state->Editors.size(), 1u);
        EXPECT_EQ(state->Editors[0].Path, dir / "a.txt");
        EXPECT_TRUE(state->Editors[0].Modified);
        EXPECT_EQ(state->Active, dir / "a.txt");
        EXPECT_FALSE(fileio::Stat(dir / "huge.bin.save"));
        return;
    }
}

// At start-up, while the files of the last run are loaded again, a
// termination waits until all are back: stopped half way, the workspace
// stored at the end would lose the files not yet restored.
TEST(TerminationDuringARestore, KeepsEveryFileInTheWorkspace) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "one"));
        ASSERT_TRUE(MakeSparseFile(dir / "huge.bin", kHugeFile / 2));
        const WorkspaceState before{{{dir / "huge.bin", false}, {dir / "a.txt", false}}, dir / "a.txt", {}};
        ASSERT_TRUE(StateKeeper(dir.Path()).Save(before));
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        if (!StopWhileOpen(editor.Pid(), dir / "huge.bin", EditorProcess::kPatience)) {
            ASSERT_LT(attempt, kTries) << "the restore was never caught under way:\n" << editor.Output();
            continue;
        }
        ::kill(editor.Pid(), SIGTERM);
        ::kill(editor.Pid(), SIGCONT);
        int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << editor.Output();
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        auto after = StateKeeper(dir.Path()).Load();
        ASSERT_TRUE(after) << after.error().message;
        ASSERT_EQ(after->Editors.size(), 2u) << EncodeState(*after);
        EXPECT_EQ(after->Editors[0].Path, dir / "huge.bin");
        EXPECT_EQ(after->Editors[1].Path, dir / "a.txt");
        EXPECT_EQ(after->Active, dir / "a.txt");
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationDuringALoad,
                         testing::Values(Ending{"HangUp", SIGHUP}, Ending{"Kill", SIGTERM},
                                         Ending{"InterruptOfAScript", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
