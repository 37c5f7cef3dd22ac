// Editors started anywhere share one state folder, and what one session
// leaves there never reaches another's output: a script's end leaves no
// journal, a script hears only of the recovery files of its own files, a
// start at a terminal hears of every one not named yet, a load of the
// file's, and `lined --recovery` lists them. Two directories with one state
// folder, as one user's editors have, run against the built editor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/file_read.h"
#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

// Two working directories, one and two, and the state home every editor
// started in either shares.
class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.Path().empty());
        fs::create_directory(one_);
        fs::create_directory(two_);
        ASSERT_TRUE(WriteFile(one_ + "/a.txt", "a"));
        ASSERT_TRUE(WriteFile(two_ + "/b.txt", "b"));
    }

    EditorStart start(std::vector<std::string> arguments = {}) const {
        return {.arguments = std::move(arguments), .stateHome = stateHome_};
    }

    // The whole output of a script run in dir to its end.
    std::string script(const std::string& dir, const std::string& commands,
                       const std::function<void()>& setup = {}) const {
        auto how = start();
        how.setup = setup;
        EditorProcess editor(dir, how);
        if (!editor.Started())
            return "<not started>";
        editor.Send(commands);
        editor.CloseInput();
        editor.Finish();
        return editor.Output();
    }

    // Runs commands in dir, waits for each answer, and kills the editor as
    // nothing in it can see: its journals stay.
    void killAfter(const std::string& dir, const std::string& commands) const {
        EditorProcess editor(dir, start());
        ASSERT_TRUE(editor.Started());
        editor.Send(commands + "editor-list\n");
        ASSERT_TRUE(editor.WaitFor("[modified]\n> ")) << editor.Output();
        ::kill(editor.Pid(), SIGKILL);
        editor.Finish();
    }

    std::string atATerminal(const std::string& dir) const { return StartAtATerminal(dir, {}, stateHome_); }

    // The lines of `lined --recovery`, each cut before its time ("写于 ...").
    std::vector<std::string> listing() const {
        auto how = start({"--recovery"});
        how.input = EditorStream::Closed();
        EditorProcess lister(two_, how);
        if (!lister.Started() || lister.Finish() != 0)
            return {"<failed> " + lister.Output()};
        std::vector<std::string> lines;
        const std::string& out = lister.Output();
        for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            lines.push_back(line.substr(0, line.rfind("写于 ")));
        }
        return lines;
    }

    std::vector<std::string> journals() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(stateHome_ + "/lined/journals", ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static std::string found(const std::string& path) { return "发现恢复文件: " + path + "\n"; }

    ScratchDir root_;
    const std::string one_ = root_ / "one";
    const std::string two_ = root_ / "two";
    const std::string stateHome_ = root_ / "state";
};

// A script that ends with a buffer it did not save leaves nothing in the
// state folder: another script, running at that moment or started after,
// sees exactly what it sees alone, and so does the next one in the first's
// directory.
TEST_F(Notices, AScriptsEndLeavesNothingForAnotherSession) {
    const std::string a = one_ + "/a.txt";
    const std::string b = two_ + "/b.txt";
    EditorProcess running(two_, start());
    ASSERT_TRUE(running.Started());
    running.Send("load b.txt\n");
    ASSERT_TRUE(running.WaitFor("已加载: " + b + "\n> "));

    EXPECT_EQ(script(one_, "load a.txt\nappend \"unsaved\"\n"),
              "> 已加载: " + a + "\n> 已追加\n> 文件已修改，是否保存? (y/n) [" + a + "]: ");
    EXPECT_EQ(journals(), std::vector<std::string>{});

    running.Send("append \"x\"\nsave\nexit\n");
    running.CloseInput();
    EXPECT_EQ(running.Finish(), 0);
    EXPECT_EQ(running.Output(), "> 已加载: " + b + "\n> 已追加\n> 已保存当前文件\n> 已退出并保存工作区状态\n");
    // Started after: its own restored file, nothing else.
    EXPECT_EQ(script(two_, "show\n"), "> 1: b\n2: x\n> 已退出并保存工作区状态\n");
    EXPECT_EQ(script(one_, "load a.txt\nshow\n"), "> 已加载: " + a + "\n> 1: a\n> 已退出并保存工作区状态\n");
    EXPECT_EQ(atATerminal(two_), "");
    EXPECT_FALSE(fs::exists(a + ".save"));
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

// An editor killed in one directory: a script in another hears nothing of
// it (its start may make the recovery file all the same), a start at a
// terminal anywhere names it, once, and `lined --recovery` lists it, with
// the journals of the editors running.
TEST_F(Notices, AKilledSessionIsNamedAtATerminalNotToAScriptElsewhere) {
    const std::string a = one_ + "/a.txt";
    const std::string b = two_ + "/b.txt";
    killAfter(one_, "load a.txt\nappend \"kept\"\n");

    EXPECT_EQ(script(two_, "load b.txt\nexit\n"), "> 已加载: " + b + "\n> 已退出并保存工作区状态\n");
    EXPECT_EQ(script(one_, "exit\n"), "> 已退出并保存工作区状态\n") << "no state file restores a.txt";
    EXPECT_EQ(ReadBack(a + ".save"), "a\nkept");
    EXPECT_EQ(atATerminal(two_), found(a + ".save"));
    EXPECT_EQ(atATerminal(two_), "");
    EXPECT_EQ(atATerminal(one_), "");

    EditorProcess running(two_, start());
    ASSERT_TRUE(running.Started());
    running.Send("load b.txt\nappend \"pending\"\n");
    ASSERT_TRUE(running.WaitFor("已追加\n> "));
    EXPECT_EQ(listing(), std::vector<std::string>({
                             "恢复文件: " + a + ".save (原文件: " + a + ", ",
                             fmt::format("未保存的修改: {} (正在运行的编辑器, 进程 {}, ", b, running.Pid()),
                         }));
    running.Send("exit\nn\n");
    running.CloseInput();
    EXPECT_EQ(running.Finish(), 0);
    EXPECT_EQ(listing(), std::vector<std::string>{"恢复文件: " + a + ".save (原文件: " + a + ", "});
}

// A script hears of the recovery files of the files it restores from its
// own state file, and of those its loads meet: "发现恢复文件: ..." on a line
// of its own before "已加载: ...". Each once.
TEST_F(Notices, AScriptHearsOfItsOwnFilesAtStartAndAtALoad) {
    const std::string a = one_ + "/a.txt";
    const std::string b = two_ + "/b.txt";
    // one's state file restores a.txt; two's has none.
    EXPECT_EQ(script(one_, "load a.txt\nexit\n"), "> 已加载: " + a + "\n> 已退出并保存工作区状态\n");
    killAfter(one_, "load a.txt\nappend \"kept\"\n");
    killAfter(two_, "load b.txt\nappend \"kept\"\n");
    // The first start, anywhere, makes the recovery files; each is named to
    // a session it concerns.
    EXPECT_EQ(script(one_, "exit\n"), found(a + ".save") + "> 已退出并保存工作区状态\n");
    EXPECT_EQ(script(one_, "load ../two/b.txt\nload ../two/b.txt\n"),
              found(a + ".save") + "> " + found(b + ".save") + "已加载: " + b + "\n> 已加载: " + b +
                  "\n> 已退出并保存工作区状态\n")
        << "beside a restored file, not older than it, a recovery file is named at every start, as ever";
    EXPECT_EQ(script(two_, "load b.txt\n"), "> 已加载: " + b + "\n> 已退出并保存工作区状态\n");
    EXPECT_EQ(atATerminal(root_.Path()), "");
    EXPECT_EQ(ReadBack(b + ".save"), "b\nkept");
}

// A record written by an older editor (the recovery files' paths alone) is
// named as any: not to a script elsewhere, once at a terminal, and listed
// with the file its name tells.
TEST_F(Notices, AnOlderEditorsRecordIsNamedToTheSessionItConcerns) {
    const std::string a = one_ + "/a.txt";
    ASSERT_TRUE(WriteFile(a + ".save", "a\nkept"));
    fs::create_directories(stateHome_ + "/lined");
    fs::permissions(stateHome_ + "/lined", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(WriteFile(stateHome_ + "/lined/recovery-files", a + ".save" + std::string(1, '\0')));
    fs::permissions(stateHome_ + "/lined/recovery-files", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    EXPECT_EQ(script(two_, "exit\n"), "> 已退出并保存工作区状态\n");
    EXPECT_EQ(atATerminal(two_), found(a + ".save"));
    EXPECT_EQ(atATerminal(two_), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"恢复文件: " + a + ".save (原文件: " + a + ", "});
}

// Whether the process pid waits for a lock (as /proc/locks shows a lock
// asked for and not yet had).
bool waitsForALock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    const std::string mark = fmt::format(" {} ", pid);
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos)
            return true;
    return false;
}

// A start that meets a journal another start is making a recovery file of
// waits until that is done: the recovery file and its record are there
// before it names what concerns it, as when it runs alone.
TEST_F(Notices, AStartWaitsForAnotherStartRecoveringAJournal) {
    const std::string a = one_ + "/a.txt";
    EXPECT_EQ(script(one_, "load a.txt\nexit\n"), "> 已加载: " + a + "\n> 已退出并保存工作区状态\n");
    killAfter(one_, "load a.txt\nappend \"kept\"\n");

    // Stopped as soon as it holds the journal's lock.
    auto how = start();
    const std::string journalFolder = stateHome_ + "/lined/journals/";
    how.setup = [&journalFolder] {
        ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
        ::setenv("LINED_STOP_AFTER_FLOCK_IN", journalFolder.c_str(), 1);
    };
    EditorProcess recovering(two_, how);
    ASSERT_TRUE(recovering.Started());
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(recovering.Pid()), &stopped, WSTOPPED | WNOWAIT), 0);

    EditorProcess restoring(one_, start());
    ASSERT_TRUE(restoring.Started());
    // It waits for the lock, or (were it not to wait) goes on to its prompt.
    const auto deadline = std::chrono::steady_clock::now() + EditorProcess::kPatience;
    while (!waitsForALock(restoring.Pid()) && !restoring.OutputWaiting() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(recovering.Pid(), SIGCONT);
    recovering.CloseInput();
    recovering.Finish();
    restoring.CloseInput();
    restoring.Finish();
    EXPECT_EQ(restoring.Output(), found(a + ".save") + "> 已退出并保存工作区状态\n");
    EXPECT_EQ(ReadBack(a + ".save"), "a\nkept");
}

// A start killed at any step of its work in the state folder and beside the
// files loses no notice: a recovery file recorded and not named yet is named
// by it, or by the next start at a terminal.
TEST_F(Notices, AStartKilledAtAnyStepLosesNoNotice) {
    const std::string a = one_ + "/a.txt";
    EXPECT_EQ(script(one_, "load a.txt\nexit\n"), "> 已加载: " + a + "\n> 已退出并保存工作区状态\n");
    killAfter(one_, "load a.txt\nappend \"kept\"\n");
    // Made a recovery file and recorded by a start elsewhere, not named.
    EXPECT_EQ(script(two_, "exit\n"), "> 已退出并保存工作区状态\n");
    ScratchDir kept;
    const std::string saved = kept.Path();
    fs::copy(root_.Path(), saved, fs::copy_options::recursive);

    bool killed = true;
    for (int step = 1; killed; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        std::error_code ignored;
        for (const auto& part : {one_, two_, stateHome_})
            fs::remove_all(part, ignored);
        for (const auto& part : {"one", "two", "state"})
            fs::copy(saved + "/" + part, root_ / part, fs::copy_options::recursive);
        const std::string steps = fmt::format("{}/lined/:{}/", stateHome_, one_);
        auto how = start();
        how.setup = [&] {
            ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
            ::setenv("LINED_KILL_AT", std::to_string(step).c_str(), 1);
            ::setenv("LINED_KILL_IN", steps.c_str(), 1);
        };
        std::string said;
        {
            EditorProcess first(one_, how);
            ASSERT_TRUE(first.Started());
            first.CloseInput();
            const int status = first.Finish();
            killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            said = first.Output();
        }
        said = said.substr(0, said.find("> "));
        said += atATerminal(two_);
        EXPECT_NE(said.find(found(a + ".save")), std::string::npos) << said;
        EXPECT_EQ(ReadBack(a + ".save"), "a\nkept");
        EXPECT_EQ(journals(), std::vector<std::string>{});
        if (step > 200)
            FAIL() << "still killed after 200 steps";
    }
}

}  // namespace
