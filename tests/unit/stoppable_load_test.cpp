// The load of a large file goes in pieces and asks between two whether to
// stop: the read, the cutting into lines, and the load as a whole, which then
// opens nothing. The questions come from the test here; the signals that
// answer them in the editor are tried in termination_during_load_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/error.h"
#include "store/file_read.h"
#include "editor/line_store.h"
#include "editor/text_editor.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/warnings_to.h"
#include "tests/support/write_file.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A stop check that goes on until it has been asked allowed times, then
// stops with error, and counts the questions.
struct Stopper {
    int allowed = 1 << 30;
    Error error = InterruptedError();
    int asked = 0;

    StopCheck Check() {
        return [this]() -> Status {
            if (++asked > allowed)
                return Fail(error);
            return {};
        };
    }
};

// The stop errors a load passes on as they are: Ctrl-C's and a termination's.
const Error kStops[] = {InterruptedError(), TerminatedError()};

// Lines as the editor cuts a file: at LF, a CR before it part of the end.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        auto end = lf == std::string::npos ? text.size() : lf;
        auto line = text.substr(start, end - start);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

// A text of short lines of about size bytes.
std::string shortLines(std::size_t size) {
    std::string text;
    text.reserve(size + 16);
    for (int i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// The bytes this process has read so far (rchar of /proc/self/io).
long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// --- Reading ---

// The read asks as it goes, never after more than a few megabytes, and a
// stop at any question ends it with that question's error.
TEST(StoppableLoad, TheReadAsksBetweenPiecesAndStopsWhereItIsTold) {
    ScratchDir dir;
    const std::string text = shortLines(24 * kMiB);
    ASSERT_TRUE(WriteFile(dir / "big.txt", text));

    std::vector<long long> readAtQuestion;
    const long long start = bytesReadSoFar();
    ASSERT_GE(start, 0) << "no /proc/self/io";
    auto whole = fileio::ReadFile(dir / "big.txt", {}, [&]() -> Status {
        readAtQuestion.push_back(bytesReadSoFar());
        return {};
    });
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(*whole == text);
    ASSERT_FALSE(readAtQuestion.empty()) << "never asked";
    long long before = start;
    for (auto at : readAtQuestion) {
        EXPECT_LE(at - before, static_cast<long long>(16 * kMiB)) << "read without asking";
        before = at;
    }
    EXPECT_GE(before - start, static_cast<long long>(text.size() - 16 * kMiB)) << "no question near the end";

    const int questions = static_cast<int>(readAtQuestion.size());
    for (int allowed = 0; allowed < questions; ++allowed) {
        Stopper stopper{allowed, kStops[allowed % 2]};
        auto stopped = fileio::ReadFile(dir / "big.txt", {}, stopper.Check());
        ASSERT_FALSE(stopped) << "not stopped at question " << allowed + 1;
        EXPECT_EQ(stopped.error().kind, stopper.error.kind);
        EXPECT_EQ(stopper.asked, allowed + 1) << "went on asking after the stop";
    }
}

// --- Cutting into lines ---

// Cut in pieces, the lines are those of a cut in one go, wherever the line
// ends fall: just before, at and after the megabyte marks where the scan
// asks, and across several of them.
TEST(StoppableLoad, LinesCutInPiecesAreTheLinesOfTheWholeText) {
    std::string text;
    for (std::size_t mark = kMiB; mark <= 4 * kMiB; mark += kMiB) {
        text.resize(mark - 3, 'x');
        text += "\n\r\n\n\n\r";  // line ends from two bytes before the mark to three after
    }
    text.append(2 * kMiB + 5, 'y');  // a last line over two marks, without an end
    text += "\r\n\r";

    auto content = std::make_shared<const std::string>(text);
    auto editor = TextEditor::FromContent("/t.txt", content, false, NeverStop);
    ASSERT_TRUE(editor) << editor.error().message;
    EXPECT_TRUE(editor->Lines() == linesOf(text));
    auto checked = editor->CheckInvariants();
    EXPECT_TRUE(checked) << checked.error().message;
}

// However the lines are cut, long or short, the scan asks every few
// megabytes, and a stop at any question gives the buffer up with its error.
TEST(StoppableLoad, TheCuttingIntoLinesAsksAsItGoesAndStopsWhereItIsTold) {
    const std::size_t size = 8 * kMiB;
    const std::string texts[] = {std::string(size, '\0'), shortLines(size), std::string(size, '\n')};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 8));
        auto content = std::make_shared<const std::string>(text);
        Stopper counter;
        ASSERT_TRUE(TextEditor::FromContent("/t.txt", content, false, counter.Check()));
        EXPECT_GE(counter.asked, static_cast<int>(size / (4 * kMiB))) << "not asked every 4 MiB";

        for (int allowed = 0; allowed < counter.asked; ++allowed) {
            Stopper stopper{allowed, kStops[allowed % 2]};
            auto stopped = TextEditor::FromContent("/t.txt", content, false, stopper.Check());
            ASSERT_FALSE(stopped) << "not stopped at question " << allowed + 1;
            EXPECT_EQ(stopped.error().kind, stopper.error.kind);
        }
    }
}

// --- The load as a whole ---

class StoppableLoadTest : public testing::Test {
protected:
    ScratchDir dir_;
    Bus bus_;
    Manager logger_{WarningsTo(STDOUT_FILENO)};
    StateKeeper keeper_{dir_.Path()};
};

// Stopped at any question, wherever it is in the file, a load opens nothing
// and leaves the workspace as it was; a load that is not stopped opens the file.
TEST_F(StoppableLoadTest, AStoppedLoadOpensNothing) {
    ASSERT_TRUE(WriteFile(dir_ / "small.txt", "small"));
    const std::string text = shortLines(12 * kMiB);
    ASSERT_TRUE(WriteFile(dir_ / "big.txt", text));

    // The load asks as it goes through the file (reading it, or cutting what
    // it read into lines), never after more than a few megabytes.
    Stopper counter;
    std::vector<long long> readAtQuestion;
    const long long start = bytesReadSoFar();
    {
        StopCheck counting = [&, check = counter.Check()]() {
            readAtQuestion.push_back(bytesReadSoFar() - start);
            return check();
        };
        Workspace ws(dir_.Path(), &bus_, keeper_, logger_, nullptr, counting);
        auto loaded = ws.Load("big.txt");
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ((*loaded)->LineCount(), static_cast<std::int64_t>(linesOf(text).size()));
    }
    EXPECT_GE(counter.asked, 12 / 4) << "too few questions";
    long long before = 0;
    for (auto read : readAtQuestion) {
        EXPECT_LE(read - before, static_cast<long long>(4 * kMiB)) << "read without asking";
        before = read;
    }
    EXPECT_GE(before, static_cast<long long>(text.size() - 4 * kMiB)) << "no question near the end";

    for (int allowed = 0; allowed < counter.asked; ++allowed) {
        SCOPED_TRACE("stopped at question " + std::to_string(allowed + 1) + " of " + std::to_string(counter.asked));
        Stopper stopper{1 << 30, kStops[allowed % 2]};
        Workspace ws(dir_.Path(), &bus_, keeper_, logger_, nullptr, stopper.Check());
        ASSERT_TRUE(ws.Load("small.txt"));
        stopper.allowed = stopper.asked + allowed;

        auto stopped = ws.Load("big.txt");
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, stopper.error.kind);
        ASSERT_EQ(ws.List().size(), 1u);
        EXPECT_EQ(ws.List()[0].Name, "small.txt");
        EXPECT_TRUE(ws.List()[0].Active);
        auto checked = ws.CheckInvariants();
        EXPECT_TRUE(checked) << checked.error().message;
    }
}

// A file whose first line is the log marker, white space around it aside,
// has its log switched on when it is loaded; nothing else does.
TEST_F(StoppableLoadTest, TheFirstLineSwitchesTheLogOnOnlyWhenItIsTheMarker) {
    struct Case {
        std::string content;
        bool logged;
    } cases[] = {
        {"# log", true},
        {"# log\nmore", true},
        {"  # log  \nmore", true},
        {"\t# log\r\n", true},
        {"# log\r", true},
        {"\xE3\x80\x80# log\xE3\x80\x80\n", true},  // ideographic spaces
        {"", false},
        {"\n# log", false},
        {"# lo", false},
        {"#  log", false},
        {"# logs", false},
        {"# log x", false},
        {"# log\xFF", false},
        {"# log\r\rx", false},
        {"x # log", false},
        {std::string("# log") + std::string(3 * kMiB, ' ') + "x\n", false},
        {std::string(3 * kMiB, '\0'), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(n++) + ".txt";
        ASSERT_TRUE(WriteFile(dir_ / name, c.content));
        Workspace ws(dir_.Path(), &bus_, keeper_, logger_, nullptr);
        ASSERT_TRUE(ws.Load(name));
        auto logging = logger_.ActivePaths();
        EXPECT_EQ(std::find(logging.begin(), logging.end(), dir_ / name) != logging.end(), c.logged)
            << "first bytes: " << c.content.substr(0, 20);
    }
}

}  // namespace
