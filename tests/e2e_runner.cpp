// Runs the cases that are data against the built editor: the transcripts
// under tests/e2e, a script's whole session through pipes, and the sessions
// under tests/terminal, keys typed at a terminal step by step.
//
// A transcript is a directory holding:
//   cmd, out        what is typed, and the whole expected output (prompts included);
//   cmd.2, out.2 …  further runs in the same directory, after the first has ended;
//   files/          laid down in the scratch directory before the first run;
//   expect/         files that must exist afterwards, byte for byte;
//   absent          relative paths, one a line, that must not exist afterwards.
// In out, out.N and expect/ files, {{DIR}} stands for the scratch directory and
// {{TS}} for any 17-character log time stamp such as "20240305 09:05:02".
//
// A terminal session is a directory holding keys, the steps of the session
// one a line, and files/, expect/ and absent as a transcript does; the files
// are laid down as saved an hour before, so that whatever the editor writes
// is newer, however coarse the clock. The steps:
//   start [as=job|shell|detached] [rows=N] [cols=N] [term=NAME]
//                    an editor at a new terminal (the previous one has ended):
//                    started directly, under a job-control shell that reports
//                    each stop, typed into a shell, or in a session of its own
//                    that the terminal is not the controlling terminal of
//   type KEYS        keys typed: text, and <Enter>, <Tab>, <Backspace>,
//                    <Delete>, <Left>, <Right>, <Up>, <Down>, <Home>, <End>,
//                    <Esc>, <C-a> … <C-z>, <C-\>
//   see TEXT         waits until TEXT comes, after where the previous see matched
//   line COL TEXT    waits until the cursor's row shows TEXT with the cursor at
//                    column COL (0 is the first), or at its end for COL end
//   terminal raw     the terminal's mode: no line editing, echo or flow control,
//   terminal cooked  or all three
//   signal NAME      sends the editor a signal (TERM, KILL, STOP, CONT …)
//   end exit N       waits for the editor's end: an exit with status N,
//   end signal NAME  or by the signal, with no core dumped
//   never TEXT       nothing the editor wrote so far holds TEXT
//   file PATH TEXT   the file holds exactly TEXT now
//   absent PATH      there is nothing at PATH now
//   empty PATH       the folder at PATH holds nothing now, or is not there
//   mode PATH OCTAL  the file's permission bits
// In TEXT and KEYS: \\, \n, \r, \t, \e (escape), \a, \xHH (a byte), \u{HEX} (a
// character, for one that cannot be seen), and \s for a space (one at the end
// of a line is easily lost); in KEYS <Name*N> for a key typed N times, and \<
// for a plain <.
// {{DIR}} stands for the scratch directory and {{STATE}} for the editors'
// state home; a PATH that is not absolute is in the scratch directory.
// Lines that start with # are comments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "base/utf8.h"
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

// The cases under root: every directory that holds a file named marker.
std::vector<fs::path> findCases(const fs::path& root, const std::string& marker) {
    std::vector<fs::path> cases;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == marker)
            cases.push_back(entry.path().parent_path());
    std::sort(cases.begin(), cases.end());
    return cases;
}

// A case's files/, laid down in scratch.
void layFiles(const fs::path& caseDir, const fs::path& scratch) {
    if (fs::exists(caseDir / "files"))
        fs::copy(caseDir / "files", scratch, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A case's expect/ and absent, checked against what scratch holds.
void checkFilesAfterwards(const fs::path& caseDir, const fs::path& scratch) {
    const std::string dir = scratch.string();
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

// A test's name for the case at caseDir under root.
std::string caseName(const fs::path& root, const fs::path& caseDir) {
    std::string name = fs::relative(caseDir, root).string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// --- Transcripts ---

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

class Transcript : public testing::TestWithParam<fs::path> {};

TEST_P(Transcript, ProducesExpectedOutputAndFiles) {
    const fs::path caseDir = GetParam();
    ScratchDir scratchRoot;
    ASSERT_FALSE(scratchRoot.Path().empty());
    const fs::path scratch = scratchRoot / "work";
    fs::create_directory(scratch);
    layFiles(caseDir, scratch);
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
    checkFilesAfterwards(caseDir, scratch);
}

INSTANTIATE_TEST_SUITE_P(E2E, Transcript, testing::ValuesIn(findCases(LINED_E2E_DIR, "cmd")),
                         [](const auto& info) { return caseName(LINED_E2E_DIR, info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Transcript);

// --- Terminal sessions ---

const std::map<std::string, std::string, std::less<>>& keyNames() {
    static const auto* names = [] {
        auto* keys = new std::map<std::string, std::string, std::less<>>{
            {"Enter", "\r"},       {"Tab", "\t"},         {"Backspace", "\x7f"}, {"Delete", "\033[3~"},
            {"Left", "\033[D"},    {"Right", "\033[C"},   {"Up", "\033[A"},      {"Down", "\033[B"},
            {"Home", "\033[H"},    {"End", "\033[F"},     {"Esc", "\033"},       {"C-\\", "\x1c"},
        };
        for (char letter = 'a'; letter <= 'z'; ++letter)
            (*keys)[std::string("C-") + letter] = std::string(1, static_cast<char>(letter - 'a' + 1));
        return keys;
    }();
    return *names;
}

// The bytes that text stands for, its escapes (and in keys, its key names)
// turned into what they name; a mistake in the text is thrown.
std::string unescape(std::string_view text, bool keys) {
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (keys && c == '<') {
            const auto close = text.find('>', at + 2);
            auto name = close == std::string_view::npos ? std::string_view{} : text.substr(at + 1, close - at - 1);
            int times = 1;
            if (const auto star = name.find('*'); star != std::string_view::npos) {
                times = std::atoi(std::string(name.substr(star + 1)).c_str());
                name = name.substr(0, star);
            }
            auto key = keyNames().find(name);
            if (key == keyNames().end() || times < 1)
                throw std::runtime_error("no key named in \"" + std::string(text.substr(at)) + "\" (\\< for a plain <)");
            for (int n = 0; n < times; ++n)
                bytes += key->second;
            at = close;
            continue;
        }
        if (c != '\\') {
            bytes.push_back(c);
            continue;
        }
        if (++at == text.size())
            throw std::runtime_error("a lone \\ at the end of \"" + std::string(text) + "\"");
        switch (text[at]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case 'e': bytes += '\033'; break;
        case 'a': bytes += '\a'; break;
        case 's': bytes += ' '; break;
        case 'x':
            if (at + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[at + 2])))
                throw std::runtime_error("\\x wants two hex digits in \"" + std::string(text) + "\"");
            bytes += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
            at += 2;
            break;
        case 'u': {
            const auto close = text.find('}', at);
            if (at + 1 >= text.size() || text[at + 1] != '{' || close == std::string_view::npos)
                throw std::runtime_error("\\u wants {HEX} in \"" + std::string(text) + "\"");
            utf8::AppendCodePoint(bytes, static_cast<char32_t>(std::stoul(std::string(text.substr(at + 2, close - at - 2)), nullptr, 16)));
            at = close;
            break;
        }
        case '\\':
        case '<':
            bytes += text[at];
            break;
        default:
            throw std::runtime_error(fmt::format("no escape \\{} in \"{}\"", text[at], text));
        }
    }
    return bytes;
}

int signalNamed(const std::string& name) {
    static const std::map<std::string, int> signals = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
        {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"TSTP", SIGTSTP}, {"WINCH", SIGWINCH},
    };
    auto found = signals.find(name);
    if (found == signals.end())
        throw std::runtime_error("no signal named " + name);
    return found->second;
}

// One session: its scratch directory and the editor now running in it.
class Session {
public:
    explicit Session(const fs::path& dir) : dir_(dir.string()) {}

    // Runs one step; a failed check is reported and ends the session.
    void Run(const std::string& step) {
        const auto blank = step.find(' ');
        const std::string verb = step.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : step.substr(blank + 1);
        static const std::vector<std::string> onTheEditor = {"type", "see", "line", "terminal", "signal", "end", "never"};
        if (std::ranges::find(onTheEditor, verb) != onTheEditor.end() && !editor_)
            throw std::runtime_error("no editor has been started for: " + step);
        if (verb == "start")
            start(rest);
        else if (verb == "type")
            editor_->Send(unescape(substitute(rest), true));
        else if (verb == "see")
            check(editor_->WaitFor(unescape(substitute(rest), false)));
        else if (verb == "line")
            line(rest);
        else if (verb == "terminal")
            terminalMode(rest);
        else if (verb == "signal")
            check(::kill(editor_->Pid(), signalNamed(rest)) == 0, "the signal could not be sent");
        else if (verb == "end")
            end(rest);
        else if (verb == "never")
            never(unescape(substitute(rest), false));
        else if (verb == "file")
            fileHolds(rest);
        else if (verb == "absent")
            check(!fs::exists(fs::symlink_status(path(rest))), rest + " is there");
        else if (verb == "empty")
            isEmpty(rest);
        else if (verb == "mode")
            modeIs(rest);
        else
            throw std::runtime_error("no step " + verb);
    }

    // What the editor wrote so far, for a failure.
    std::string Output() const { return editor_ ? editor_->Output() : ""; }

    struct Failed {};

private:
    std::string substitute(const std::string& text) const {
        return replaceAll(replaceAll(text, "{{DIR}}", dir_), "{{STATE}}", StateHomeFor(dir_));
    }

    std::string path(const std::string& text) const {
        const std::string named = substitute(text);
        return named.starts_with('/') ? named : dir_ + "/" + named;
    }

    static void check(const ::testing::AssertionResult& result) {
        if (!result) {
            ADD_FAILURE() << result.message();
            throw Failed{};
        }
    }
    static void check(bool holds, const std::string& otherwise) {
        check(holds ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << otherwise);
    }

    void start(const std::string& options) {
        check(!editor_ || ended_, "start: the editor before has not ended");
        EditorTerminal terminal;
        std::istringstream words(options);
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
            if (key == "as" && value == "job")
                terminal.start = EditorTerminal::Start::AsAJob;
            else if (key == "as" && value == "shell")
                terminal.start = EditorTerminal::Start::InAShell;
            else if (key == "as" && value == "detached")
                terminal.start = EditorTerminal::Start::InASessionWithoutATerminal;
            else if (key == "rows")
                terminal.rows = std::stoi(value);
            else if (key == "cols")
                terminal.cols = std::stoi(value);
            else if (key == "term")
                terminal.term = value;
            else
                throw std::runtime_error("start: no option " + word);
        }
        editor_.reset();
        editor_ = std::make_unique<EditorProcess>(dir_, EditorStart{.terminal = terminal});
        ended_ = false;
        check(editor_->Started(), "the editor did not start");
    }

    void line(const std::string& rest) {
        const auto blank = rest.find(' ');
        const std::string text = unescape(substitute(rest.substr(blank + 1)), false);
        const std::string column = rest.substr(0, blank);
        check(editor_->WaitForLine(text, column == "end" ? TerminalScreen::Width(text) : std::stoi(column)));
    }

    void terminalMode(const std::string& mode) {
        termios now{};
        check(::tcgetattr(editor_->Terminal(), &now) == 0, "the terminal's mode cannot be read");
        const bool lines = (now.c_lflag & ICANON) != 0, echo = (now.c_lflag & ECHO) != 0,
                   flowControl = (now.c_iflag & IXON) != 0;
        const std::string shown = fmt::format("lines {}, echo {}, flow control {}", lines, echo, flowControl);
        if (mode == "raw")
            check(!lines && !echo && !flowControl, "not raw: " + shown);
        else if (mode == "cooked")
            check(lines && echo && flowControl, "not cooked: " + shown);
        else
            throw std::runtime_error("terminal: raw or cooked, not " + mode);
    }

    void end(const std::string& how) {
        const int status = editor_->Finish();
        ended_ = true;
        std::istringstream words(how);
        std::string kind, value;
        words >> kind >> value;
        if (kind == "exit")
            check(WIFEXITED(status) && WEXITSTATUS(status) == std::stoi(value),
                  fmt::format("the editor did not exit with {}: wait status {}", value, status));
        else if (kind == "signal")
            check(WIFSIGNALED(status) && WTERMSIG(status) == signalNamed(value) && !WCOREDUMP(status),
                  fmt::format("the editor was not ended by SIG{} (and no core dumped): wait status {}", value, status));
        else
            throw std::runtime_error("end: exit N or signal NAME, not " + how);
    }

    void never(const std::string& text) {
        const auto at = editor_->Output().find(text);
        check(at == std::string::npos, fmt::format("\"{}\" came at byte {}", visible(text), at));
    }

    void fileHolds(const std::string& rest) {
        const auto blank = rest.find(' ');
        const std::string name = rest.substr(0, blank);
        const std::string expected = blank == std::string::npos ? "" : unescape(substitute(rest.substr(blank + 1)), false);
        const std::string actual = ReadBack(path(name));
        check(actual == expected,
              "file " + name + " differs\n--- expected\n" + visible(expected) + "\n--- actual\n" + visible(actual));
    }

    void isEmpty(const std::string& folder) {
        std::error_code notThere;
        std::string names;
        for (const auto& entry : fs::directory_iterator(path(folder), notThere))
            names += " " + entry.path().filename().string();
        check(names.empty(), folder + " holds" + names);
    }

    void modeIs(const std::string& rest) {
        std::istringstream words(rest);
        std::string name, octal;
        words >> name >> octal;
        struct stat info {};
        check(::stat(path(name).c_str(), &info) == 0, "no file " + name);
        check((info.st_mode & 07777) == static_cast<mode_t>(std::stoi(octal, nullptr, 8)),
              fmt::format("{} has mode {:o}", name, info.st_mode & 07777));
    }

    std::string dir_;
    std::unique_ptr<EditorProcess> editor_;
    bool ended_ = false;
};

class TerminalSession : public testing::TestWithParam<fs::path> {};

TEST_P(TerminalSession, ShowsWhatItShouldAndLeavesTheFiles) {
    const fs::path caseDir = GetParam();
    ScratchDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    layFiles(caseDir, scratch.Path());
    const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : fs::recursive_directory_iterator(scratch.Path()))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(), anHourAgo);

    Session session(scratch.Path());
    std::istringstream steps(ReadBack(caseDir / "keys"));
    int number = 0;
    for (std::string step; std::getline(steps, step);) {
        ++number;
        if (step.empty() || step.starts_with('#'))
            continue;
        SCOPED_TRACE(fmt::format("keys:{}: {}", number, step));
        try {
            session.Run(step);
        } catch (const Session::Failed&) {
            ADD_FAILURE() << "all that the editor wrote:\n" << visible(session.Output());
            return;
        } catch (const std::exception& mistake) {
            FAIL() << "the step is wrong: " << mistake.what();
        }
    }
    checkFilesAfterwards(caseDir, scratch.Path());
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSession, testing::ValuesIn(findCases(LINED_TERMINAL_DIR, "keys")),
                         [](const auto& info) { return caseName(LINED_TERMINAL_DIR, info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TerminalSession);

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
