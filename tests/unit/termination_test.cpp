// A hang-up, a kill, or Ctrl-C into a piped script ends the editor without a
// question and without losing text: recovery files beside the modified
// buffers' files, the state file as at exit, one line per recovery file, and
// the signal's own status. Run against the built editor.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "store/file_read.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/held_calls.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/rounds.h"
#include "workspace/state.h"
#include "tests/support/write_file.h"

namespace {

bool exists(const std::string& path) {
    return static_cast<bool>(fileio::Stat(path));
}

bool modifiedIn(const WorkspaceState& state, const std::string& path) {
    for (const auto& entry : state.Editors)
        if (entry.Path == path)
            return entry.Modified;
    ADD_FAILURE() << path << " is not in the state file";
    return false;
}

struct Ending {
    const char* name;
    int signo;
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class Termination : public testing::TestWithParam<Ending> {};

TEST_P(Termination, KeepsEveryUnsavedChangeAndEndsWithTheSignal) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "one\ntwo\n"));
    ASSERT_TRUE(WriteFile(dir / "a.txt.save", "an older recovery"));
    ASSERT_TRUE(WriteFile(dir / "b.txt", "b"));
    ASSERT_TRUE(WriteFile(dir / "clean.txt", "clean"));

    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send("load a.txt\nappend \"added\"\n"
                "load b.txt\nappend \"b2\"\n"
                "load new/dir/c.txt\nappend \"c text\"\n"
                "load clean.txt\nlog-on\n");
    ASSERT_TRUE(editor.WaitFor("已开启日志\n> ")) << editor.Output();
    ::kill(editor.Pid(), GetParam().signo);
    int status = editor.Finish();

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << editor.Output();
    EXPECT_EQ(WTERMSIG(status), GetParam().signo);

    // The recovery files hold what save would write; nothing else is touched.
    EXPECT_EQ(ReadBack(dir / "a.txt.save.1"), "one\ntwo\nadded");
    EXPECT_EQ(ReadBack(dir / "a.txt.save"), "an older recovery");
    EXPECT_EQ(ReadBack(dir / "a.txt"), "one\ntwo\n");
    EXPECT_EQ(ReadBack(dir / "b.txt.save"), "b\nb2");
    EXPECT_EQ(ReadBack(dir / "b.txt"), "b");
    EXPECT_EQ(ReadBack(dir / "new/dir/c.txt.save"), "c text");
    EXPECT_FALSE(exists(dir / "new/dir/c.txt"));
    EXPECT_FALSE(exists(dir / "clean.txt.save"));

    // The state file is written as at exit, the buffers still marked modified.
    auto state = StateKeeper(dir.Path()).Load();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(modifiedIn(*state, dir / "a.txt"));
    EXPECT_TRUE(modifiedIn(*state, dir / "b.txt"));
    EXPECT_FALSE(modifiedIn(*state, dir / "clean.txt"));
    EXPECT_EQ(state->Active, dir / "clean.txt");
    EXPECT_EQ(state->Logging, std::vector<std::string>{dir / "clean.txt"});

    // One line per recovery file, in path order, starting on a line of its own.
    EXPECT_TRUE(editor.Output().ends_with("> \n"
                                          "未保存的修改已写入: " + (dir / "a.txt.save.1") + "\n" +
                                          "未保存的修改已写入: " + (dir / "b.txt.save") + "\n" +
                                          "未保存的修改已写入: " + (dir / "new/dir/c.txt.save") + "\n"))
        << editor.Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, Termination,
                         testing::Values(Ending{"HangUp", SIGHUP}, Ending{"Kill", SIGTERM},
                                         Ending{"InterruptOfAScript", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Termination, ARecoveryFileThatCannotBeWrittenIsReportedAndTheOthersAreWritten) {
    ScratchDir dir;
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send("load blocked/x.txt\nappend \"lost\"\nload y.txt\nappend \"kept\"\n");
    ASSERT_TRUE(editor.WaitFor("已追加\n> 已加载: " + (dir / "y.txt") + "\n> 已追加\n> ")) << editor.Output();
    // A plain file now stands where the buffer's directory should be made.
    ASSERT_TRUE(WriteFile(dir / "blocked", "in the way"));
    ::kill(editor.Pid(), SIGTERM);
    int status = editor.Finish();

    ASSERT_TRUE(WIFSIGNALED(status)) << editor.Output();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(ReadBack(dir / "y.txt.save"), "kept");
    EXPECT_NE(editor.Output().find("\n无法写入恢复文件: mkdir " + (dir / "blocked") + ": not a directory\n"),
              std::string::npos)
        << editor.Output();
    EXPECT_NE(editor.Output().find("\n未保存的修改已写入: " + (dir / "y.txt.save") + "\n"), std::string::npos);
    EXPECT_TRUE(StateKeeper(dir.Path()).Load());
}

// A save question cut short by a termination ends the editor the same way; the
// error of the question is never printed.
TEST(Termination, AtASaveQuestion) {
    for (std::string_view command : {"close", "exit"}) {
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send("load a.txt\nappend \"more\"\n" + std::string(command) + "\n");
        ASSERT_TRUE(editor.WaitFor("是否保存? (y/n) [" + (dir / "a.txt") + "]: ")) << editor.Output();
        ::kill(editor.Pid(), SIGHUP);
        int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << command << ": " << editor.Output();
        EXPECT_EQ(WTERMSIG(status), SIGHUP);
        EXPECT_EQ(ReadBack(dir / "a.txt"), "a");
        EXPECT_EQ(ReadBack(dir / "a.txt.save"), "a\nmore");
        EXPECT_TRUE(editor.Output().ends_with("]: \n未保存的修改已写入: " + (dir / "a.txt.save") + "\n"))
            << editor.Output();
        EXPECT_EQ(editor.Output().find("错误"), std::string::npos) << editor.Output();
        auto state = StateKeeper(dir.Path()).Load();
        ASSERT_TRUE(state);
        EXPECT_TRUE(modifiedIn(*state, dir / "a.txt"));
    }
}

TEST(Termination, WithNothingModifiedWritesNoRecoveryFile) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send("load a.txt\nappend \"b\"\nsave\n");
    ASSERT_TRUE(editor.WaitFor("已保存当前文件\n> "));
    ::kill(editor.Pid(), SIGTERM);
    int status = editor.Finish();

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(exists(dir / "a.txt.save"));
    EXPECT_TRUE(editor.Output().ends_with("已保存当前文件\n> ")) << editor.Output();
    auto state = StateKeeper(dir.Path()).Load();
    ASSERT_TRUE(state);
    EXPECT_FALSE(modifiedIn(*state, dir / "a.txt"));
}

}  // namespace

namespace {

// A command blocked writing to a pipe nobody reads is given up when the
// editor is told to end: its output is dropped, and the unsaved text still
// reaches a recovery file and the workspace the state file.
TEST(Termination, AbandonsOutputNobodyReads) {
    ScratchDir dir;
    std::string lines;
    for (int i = 0; i < 30000; ++i)
        lines += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(WriteFile(dir / "a.txt", lines));
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    ASSERT_TRUE(editor.ShrinkOutputPipe());
    editor.Send("load a.txt\nappend \"more\"\nshow\n");
    ASSERT_TRUE(editor.WaitFor("1: line 0\n"));  // then nothing more is read
    ASSERT_TRUE(editor.WaitForUnreadOutput());     // the pipe is full; the editor waits on it

    ::kill(editor.Pid(), SIGTERM);
    int status = editor.WaitWithoutReading();

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(ReadBack(dir / "a.txt.save"), lines + "more");
    EXPECT_EQ(ReadBack(dir / "a.txt"), lines);
    auto state = StateKeeper(dir.Path()).Load();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(modifiedIn(*state, dir / "a.txt"));
}

// A listing whose reader takes every byte stops too, inside one long line:
// the output is a file, which never makes a write wait, and the signal comes
// while the first piece of the line is being written; nothing more of the
// line follows it.
TEST(Termination, StopsAListingInsideOneLongLine) {
    const std::string line = std::string(8 << 20, '7') + "END";
    struct Case {
        const char* name;
        std::string before;  // commands run first
        std::string listing;
        std::string shownFirst;
    } cases[] = {
        {"show, as loaded", "load long.txt\n", "show\n", "1: 7777777"},
        {"show, as edited", "load long.txt\ninsert 1:2 \"8\"\n", "show\n", "1: 787777"},
        {"log-show", "", "log-show long.txt\n", "> 7777777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "long.txt", line));
        ASSERT_TRUE(WriteFile(dir / ".long.txt.log", line + "\n"));
        const std::string out = std::filesystem::canonical(dir.Path()) / "out";
        int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(outFd, 0);
        HeldCalls held(dir.Path(), "write", out);
        ASSERT_TRUE(held.Ready());
        EditorProcess editor(dir.Path(), {.output = EditorStream::Descriptor(outFd), .setup = held.Setup()});
        ::close(outFd);
        ASSERT_TRUE(editor.Started());

        // What the editor says is written as it is about to wait for input:
        // its first prompt, then the answers to the commands before.
        const std::string told = "write " + out;
        ASSERT_EQ(held.WaitForHeld(), told);
        if (!c.before.empty()) {
            editor.Send(c.before);
            held.Release();
            ASSERT_EQ(held.WaitForHeld(), told);
        }
        editor.Send(c.listing);
        held.Release();
        ASSERT_EQ(held.WaitForHeld(), told);  // the first piece of the listing
        ::kill(editor.Pid(), SIGTERM);
        held.ReleaseAll();
        const int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        const std::string written = ReadBack(out);
        EXPECT_NE(written.find(c.shownFirst), std::string::npos) << written.substr(0, 200);
        EXPECT_EQ(written.find("END"), std::string::npos);
        EXPECT_LT(written.size(), line.size() / 4);
    }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A recovery file is readable by nobody who could not read the file itself.
TEST(Termination, RecoveryFilesKeepTheModeOfTheirFiles) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "private.txt", "p"));
    ASSERT_EQ(::chmod((dir / "private.txt").c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(dir / "group.txt", "g"));
    ASSERT_EQ(::chmod((dir / "group.txt").c_str(), 0640), 0);
    EditorProcess editor(dir.Path(), {.setup = [] { ::umask(022); }});
    ASSERT_TRUE(editor.Started());
    editor.Send("load private.txt\nappend \"x\"\nload group.txt\nappend \"x\"\nload new.txt\nappend \"x\"\n");
    ASSERT_TRUE(editor.WaitFor("已加载: " + (dir / "new.txt") + "\n> 已追加\n> "));
    ::kill(editor.Pid(), SIGTERM);
    int status = editor.Finish();

    ASSERT_TRUE(WIFSIGNALED(status)) << editor.Output();
    EXPECT_EQ(modeOf(dir / "private.txt.save"), 0600u);
    EXPECT_EQ(modeOf(dir / "group.txt.save"), 0640u);
    EXPECT_EQ(modeOf(dir / "new.txt.save"), 0644u);
    EXPECT_EQ(ReadBack(dir / "private.txt.save"), "p\nx");
}

// A buffer never saved whose name another program has taken meanwhile, with
// something that is not a file: its recovery file gets the mode a new file
// gets, not that thing's.
TEST(Termination, ARecoveryFileNeverTakesTheModeOfWhatIsNotAFile) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> takers = {
        {"a directory", [](const std::string& at) { ::mkdir(at.c_str(), 0700); }},
        {"a pipe", [](const std::string& at) { ::mkfifo(at.c_str(), 0700); }},
    };
    for (const auto& [what, take] : takers) {
        SCOPED_TRACE(what);
        ScratchDir dir;
        EditorProcess editor(dir.Path(), {.setup = [] { ::umask(022); }});
        ASSERT_TRUE(editor.Started());
        editor.Send("init new.txt\nappend \"x\"\n");
        ASSERT_TRUE(editor.WaitFor("已追加\n> "));
        take(dir / "new.txt");
        ASSERT_EQ(modeOf(dir / "new.txt"), 0700u);
        ::kill(editor.Pid(), SIGHUP);
        int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << editor.Output();
        EXPECT_EQ(ReadBack(dir / "new.txt.save"), "x");
        EXPECT_EQ(modeOf(dir / "new.txt.save"), 0644u);
    }
}

// A second signal while a large recovery file is written: whenever it comes,
// the recovery goes on to its end, with the file whole under its name and
// nothing else left behind.
TEST(Termination, ASecondSignalNeitherStopsNorTearsTheRecovery) {
    const std::string big(40 << 20, 'b');
    const auto delays = kSanitized ? std::vector<int>{0, 10, 80} : std::vector<int>{0, 2, 10, 30, 80, 200};
    for (int delayMs : delays) {
        SCOPED_TRACE("second signal after " + std::to_string(delayMs) + " ms");
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "big.txt", big));
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send("load big.txt\nappend \"end\"\n");
        ASSERT_TRUE(editor.WaitFor("已追加\n> "));
        // The same signal twice: two that arrive together may reach the
        // handler in either order, so which one comes first is not the case.
        ::kill(editor.Pid(), SIGTERM);
        ::usleep(delayMs * 1000);
        ::kill(editor.Pid(), SIGTERM);
        int status = editor.Finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << editor.Output();
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{".editor_workspace", "big.txt", "big.txt.save"}));
        auto saved = fileio::ReadFile(dir / "big.txt.save");
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_TRUE(*saved == big + "\nend") << "torn: " << saved->size() << " bytes";
        EXPECT_TRUE(StateKeeper(dir.Path()).Load());
        EXPECT_TRUE(editor.Output().ends_with("未保存的修改已写入: " + (dir / "big.txt.save") + "\n"))
            << editor.Output();
        EXPECT_EQ(fs::file_size(dir / "big.txt"), big.size());
    }
}

// Under a file size limit nothing ends the editor: a log already at the limit
// and a save past it are failures it reports, and at a termination the
// recovery file that cannot be written whole is not there at all.
TEST(Termination, AFileSizeLimitIsAnErrorNotAnEnd) {
    ScratchDir dir;
    const rlim_t limit = 1 << 20;
    ASSERT_TRUE(WriteFile(dir / "big.txt", std::string(limit - 10, 'b')));
    ASSERT_TRUE(WriteFile(dir / ".big.txt.log", std::string(limit, 'l')));
    EditorProcess editor(dir.Path(), {.setup = [&] { LimitFileSize(limit, PastTheLimit::RaisesTheSignal); }});
    ASSERT_TRUE(editor.Started());
    const std::string tooLarge = "write " + (dir / "big.txt") + ": file too large";
    editor.Send("load big.txt\nlog-on\nappend \"past the limit\"\nsave\n");
    ASSERT_TRUE(editor.WaitFor("错误: " + tooLarge + "\n> ")) << editor.Output();
    EXPECT_NE(editor.Output().find("[log warning] write " + (dir / ".big.txt.log") + ": file too large\n已开启日志\n"),
              std::string::npos)
        << editor.Output();
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{".big.txt.log", "big.txt"}));

    ::kill(editor.Pid(), SIGTERM);
    int status = editor.Finish();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(editor.Output().find("无法写入恢复文件: write " + (dir / "big.txt.save") + ": file too large\n"),
              std::string::npos)
        << editor.Output();
    EXPECT_FALSE(exists(dir / "big.txt.save"));
    EXPECT_EQ(fs::file_size(dir / "big.txt"), limit - 10);
    auto state = StateKeeper(dir.Path()).Load();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(modifiedIn(*state, dir / "big.txt"));
}

}  // namespace
