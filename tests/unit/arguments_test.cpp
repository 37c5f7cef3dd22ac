// The editor takes no arguments: --help, --version and --recovery are
// answered, anything else is refused before the editor starts (so no state
// file is written).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "tests/support/editor_process.h"
#include "tests/support/scratch_dir.h"

namespace {

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// The editor run in dir with the arguments, its input empty.
Run runEditor(const std::string& dir, const std::vector<std::string>& args) {
    EditorProcess editor(dir, {.arguments = args, .errors = EditorStream::Pipe()});
    editor.CloseInput();
    Run run;
    run.status = editor.Finish();
    run.out = editor.Output();
    run.err = editor.Errors();
    return run;
}

TEST(Arguments, HelpVersionAndRecoveryAreAnsweredOnStandardOutput) {
    ScratchDir dir;
    auto help = runEditor(dir.Path(), {"--help"});
    ASSERT_TRUE(WIFEXITED(help.status));
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_TRUE(help.out.starts_with("用法: lined\n      lined --recovery\n")) << help.out;
    EXPECT_NE(help.out.find("man lined"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    // Nothing to recover: nothing said, and the editor never starts.
    auto recovery = runEditor(dir.Path(), {"--recovery"});
    ASSERT_TRUE(WIFEXITED(recovery.status));
    EXPECT_EQ(WEXITSTATUS(recovery.status), 0);
    EXPECT_EQ(recovery.out, "");
    EXPECT_EQ(recovery.err, "");

    auto version = runEditor(dir.Path(), {"--version"});
    ASSERT_TRUE(WIFEXITED(version.status));
    EXPECT_EQ(WEXITSTATUS(version.status), 0);
    EXPECT_EQ(version.out, std::string("lined ") + LINED_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.Path()) / ".editor_workspace"));
}

TEST(Arguments, AnyOtherArgumentIsRefusedBeforeTheEditorStarts) {
    ScratchDir dir;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"notes.txt"}, {"-h"}, {"--help", "x"}, {"--version", "--help"}, {"--recovery", "x"}, {""}}) {
        auto run = runEditor(dir.Path(), args);
        ASSERT_TRUE(WIFEXITED(run.status)) << args[0];
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_TRUE(run.err.starts_with("lined: ")) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.Path()) / ".editor_workspace"));
    }
    // Without arguments nothing changes: the editor runs and stores its state.
    auto plain = runEditor(dir.Path(), {});
    ASSERT_TRUE(WIFEXITED(plain.status));
    EXPECT_EQ(WEXITSTATUS(plain.status), 0);
    EXPECT_EQ(plain.out, "> 已退出并保存工作区状态\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.Path()) / ".editor_workspace"));
}

}  // namespace
