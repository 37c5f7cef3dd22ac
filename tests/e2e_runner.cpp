// Runs every transcript under tests/e2e against the built editor.
//
// A case is a directory holding:
//   cmd, out        what is typed, and the whole expected output (prompts included);
//   cmd.2, out.2 …  further runs in the same directory, after the first has ended;
//   files/          laid down in the scratch directory before the first run;
//   expect/         files that must exist afterwards, byte for byte;
//   absent          relative paths, one a line, that must not exist afterwards.
// In out, out.N and expect/ files, {{DIR}} stands for the scratch directory and
// {{TS}} for any 17-character log time stamp such as "20240305 09:05:02".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

bool isTimestampAt(const std::string& text, std::size_t pos) {
    static const char shape[] = "dddddddd dd:dd:dd";
    if (pos + 17 > text.size())
        return false;
    for (std::size_t i = 0; i < 17; ++i) {
        char c = text[pos + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

// Compares actual with expected, in which {{TS}} matches any time stamp.
bool matches(const std::string& expected, const std::string& actual) {
    std::size_t e = 0, a = 0;
    while (e < expected.size()) {
        if (expected.compare(e, 6, "{{TS}}") == 0) {
            if (!isTimestampAt(actual, a))
                return false;
            e += 6;
            a += 17;
            continue;
        }
        if (a >= actual.size() || expected[e] != actual[a])
            return false;
        ++e;
        ++a;
    }
    return a == actual.size();
}

std::string visible(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Runs the editor in dir with the given descriptors as standard input and
// output (-1 leaves that stream closed), keeping its state (journals,
// recovery files that have no room beside their files) in stateHome, or in
// StateHomeFor(dir) when that is empty; returns its wait status.
int runWithStreams(const fs::path& dir, const fs::path& stateHome, int in, int out) {
    auto stream = [](int fd) { return fd < 0 ? EditorStream::Closed() : EditorStream::Descriptor(fd); };
    EditorProcess editor(dir, {.input = stream(in), .output = stream(out), .stateHome = stateHome});
    return editor.Finish();
}

// Runs the editor in dir with input as standard input; returns its standard output.
std::string runEditor(const fs::path& dir, const fs::path& stateHome, const fs::path& input, int& status) {
    fs::path output = dir.parent_path() / (dir.filename().string() + ".stdout");
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    status = runWithStreams(dir, stateHome, in, out);
    ::close(in);
    ::close(out);
    std::string produced = ReadBack(output);
    fs::remove(output);
    return produced;
}

std::vector<fs::path> findCases() {
    std::vector<fs::path> cases;
    for (const auto& entry : fs::recursive_directory_iterator(LINED_E2E_DIR))
        if (entry.is_regular_file() && entry.path().filename() == "cmd")
            cases.push_back(entry.path().parent_path());
    std::sort(cases.begin(), cases.end());
    return cases;
}

class Transcript : public testing::TestWithParam<fs::path> {};

TEST_P(Transcript, ProducesExpectedOutputAndFiles) {
    const fs::path caseDir = GetParam();
    ScratchDir scratchRoot;
    ASSERT_FALSE(scratchRoot.Path().empty());
    const fs::path scratch = scratchRoot / "work";
    fs::create_directory(scratch);
    if (fs::exists(caseDir / "files"))
        fs::copy(caseDir / "files", scratch,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string dir = scratch.string();

    for (int run = 1;; ++run) {
        std::string suffix;
        if (run > 1)
            suffix = fmt::format(".{}", run);
        fs::path cmd = caseDir / ("cmd" + suffix);
        if (!fs::exists(cmd))
            break;
        int status = 0;
        // Each run its own state, as each transcript was written: no run
        // meets what another left in the state folder.
        const fs::path stateHome = scratchRoot / fmt::format("state-{}", run);
        std::string actual = runEditor(scratch, stateHome, cmd, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << " ended with status " << status;
        std::string expected = replaceAll(ReadBack(caseDir / ("out" + suffix)), "{{DIR}}", dir);
        EXPECT_TRUE(matches(expected, actual))
            << "run " << run << " output differs\n--- expected\n" << visible(expected)
            << "\n--- actual\n" << visible(actual);
    }

    if (fs::exists(caseDir / "expect")) {
        for (const auto& entry : fs::recursive_directory_iterator(caseDir / "expect")) {
            if (!entry.is_regular_file())
                continue;
            fs::path relative = fs::relative(entry.path(), caseDir / "expect");
            fs::path produced = scratch / relative;
            if (!fs::exists(produced)) {
                ADD_FAILURE() << "missing file " << relative;
                continue;
            }
            std::string expected = replaceAll(ReadBack(entry.path()), "{{DIR}}", dir);
            std::string actual = ReadBack(produced);
            EXPECT_TRUE(matches(expected, actual))
                << "file " << relative << " differs\n--- expected\n" << visible(expected)
                << "\n--- actual\n" << visible(actual);
        }
    }
    if (fs::exists(caseDir / "absent")) {
        std::istringstream names(ReadBack(caseDir / "absent"));
        for (std::string name; std::getline(names, name);) {
            if (!name.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / name))) << name << " should not exist";
            }
        }
    }
}

std::string caseName(const testing::TestParamInfo<fs::path>& info) {
    std::string name = fs::relative(info.param, LINED_E2E_DIR).string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(E2E, Transcript, testing::ValuesIn(findCases()), caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Transcript);

// --- Streams that are not there ---

class Streams : public testing::Test {
protected:
    ScratchDir scratch_;
    fs::path dir_ = scratch_.Path();
};

// A reader that went away (a closed pipe) must not keep the editor from its
// exit procedure: the edits are saved and the workspace is stored.
TEST_F(Streams, ClosedStandardOutputStillReachesTheExitProcedure) {
    ASSERT_FALSE(dir_.empty());
    std::ofstream(dir_ / "a.txt") << "a";
    std::ofstream(dir_ / "cmd") << "load a.txt\nappend x\nshow\nsave\nexit\n";
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ::close(pipeEnds[0]);
    int in = ::open((dir_ / "cmd").c_str(), O_RDONLY | O_CLOEXEC);
    int status = runWithStreams(dir_, {}, in, pipeEnds[1]);
    ::close(in);
    ::close(pipeEnds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBack(dir_ / "a.txt"), "a\nx");
    EXPECT_TRUE(fs::exists(dir_ / ".editor_workspace"));
}

// With no standard input at all the editor ends at once, as at end of input.
TEST_F(Streams, ClosedStandardInputEndsLikeEndOfInput) {
    ASSERT_FALSE(dir_.empty());
    int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int status = runWithStreams(dir_, {}, -1, out);
    ::close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBack(dir_ / "out"), "> 已退出并保存工作区状态\n");
    EXPECT_TRUE(fs::exists(dir_ / ".editor_workspace"));
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
