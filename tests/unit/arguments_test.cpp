// The editor takes no arguments: --help and --version are answered, anything
// else is refused before the editor starts (so no state file is written).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace {

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// The editor run in dir with the arguments, its input empty.
Run runEditor(const std::string& dir, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (::chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv{const_cast<char*>("lined")};
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(LINED_BINARY, argv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    run.out = readAll(out[0]);
    run.err = readAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

TEST(Arguments, HelpAndVersionAreAnsweredOnStandardOutput) {
    ScratchDir dir;
    auto help = runEditor(dir.Path(), {"--help"});
    ASSERT_TRUE(WIFEXITED(help.status));
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_TRUE(help.out.starts_with("用法: lined\n")) << help.out;
    EXPECT_NE(help.out.find("man lined"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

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
             {"notes.txt"}, {"-h"}, {"--help", "x"}, {"--version", "--help"}, {""}}) {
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
