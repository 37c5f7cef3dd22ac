// Large files through the built editor: whatever another program does to a
// file while it is open, the buffer shows, undoes and saves the text it
// loaded; a load that does not fit in the memory left fails and changes
// nothing; and a file three times the memory the editor may use is loaded,
// shown, edited, undone, redone and saved, every byte right.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "store/loaded_file.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/memory_group.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Line n (from 1) of the files here: width bytes with its LF. Made by hand,
// since a test makes millions of them.
std::string lineOf(std::int64_t n, std::size_t width = 64) {
    std::string line = "000000000 of a file that another program may change";
    line.resize(width - 1, '.');
    for (int digit = 8; digit >= 0 && n > 0; --digit, n /= 10)
        line[static_cast<std::size_t>(digit)] = static_cast<char>('0' + n % 10);
    return line;
}

// A file of lines of lineOf, just large enough to be mapped.
std::string mappedFile(std::int64_t& lines) {
    std::string text;
    for (lines = 0; text.size() <= fileio::kMapFrom;)
        text += lineOf(++lines) + "\n";
    return text;
}

std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The file big.txt in dir, also named "second name.txt", so that saves write
// it in place.
std::string withSecondName(const ScratchDir& dir, const std::string& text) {
    const std::string file = dir / "big.txt";
    EXPECT_TRUE(WriteFile(file, text));
    EXPECT_EQ(::link(file.c_str(), (dir / "second name.txt").c_str()), 0);
    return file;
}

// Sends commands and waits until each of them has been answered.
bool answered(EditorProcess& editor, const std::string& commands) {
    const std::size_t before = countOf(editor.Output(), "> ");
    const auto lines = static_cast<std::size_t>(std::count(commands.begin(), commands.end(), '\n'));
    editor.Send(commands);
    return editor.WaitUntil([&](const std::string& out) { return countOf(out, "> ") >= before + lines; });
}

// --- Another program and the file ---

struct OtherProgram {
    const char* name;
    // What it does once the file is loaded; the file's path.
    std::function<void(const std::string& file)> change;
    // Whether the save then asks before writing over what is there.
    bool asks;
};

// The file shown, edited, undone, redone and saved after another program
// rewrote it, cut it short, removed it, or had it open for writing since
// before the load: the buffer is the text loaded, and so is what is saved,
// with the edits.
TEST(LargeFiles, AnotherProgramsChangesNeverReachTheBuffer) {
    std::int64_t lines = 0;
    const std::string text = mappedFile(lines);
    int writer = -1;  // a descriptor open for writing since before the load
    const OtherProgram programs[] = {
        {"rewrites it", [](const std::string& file) { ASSERT_TRUE(WriteFile(file, "another program's text\n")); },
         true},
        {"cuts it short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 100), 0); }, true},
        {"removes it", [](const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }, true},
        {"had it open for writing",
         [&writer](const std::string&) {
             ASSERT_EQ(::pwrite(writer, "XXXX", 4, 0), 4);
             ASSERT_EQ(::ftruncate(writer, 4096), 0);
             ::close(writer);
         },
         true},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        ScratchDir dir;
        const std::string file = dir / "big.txt";
        ASSERT_TRUE(WriteFile(file, text));
        if (std::string_view(program.name) == "had it open for writing")
            writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);

        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        ASSERT_TRUE(answered(editor, "load big.txt\n")) << editor.Output();
        program.change(file);
        const std::string commands = fmt::format("show 1\nshow {}\ninsert 1:1 \"A\"\nundo\nredo\nsave\n", lines);
        editor.Send(commands);
        if (program.asks) {
            ASSERT_TRUE(editor.WaitFor("是否覆盖? (y/n) [" + file + "]: ")) << editor.Output();
            editor.Send("y\n");
        }
        ASSERT_TRUE(editor.WaitFor("已保存当前文件\n> ")) << editor.Output();
        editor.CloseInput();
        ASSERT_EQ(editor.Finish(), 0) << editor.Output();

        const std::string question =
            program.asks ? "文件已被其他程序修改，是否覆盖? (y/n) [" + file + "]: " : std::string("> ");
        EXPECT_EQ(editor.Output(), "> 已加载: " + file + "\n> 1: " + lineOf(1) + "\n> " + fmt::format("{}: ", lines) +
                                       lineOf(lines) + "\n> 已插入\n> 已撤销\n> 已重做\n> " + question +
                                       "已保存当前文件\n> 已退出并保存工作区状态\n");
        EXPECT_TRUE(ReadBack(file) == "A" + text.substr(0, text.size() - 1)) << "the saved file";
    }
}

// Saved in place (the file has a second name) before any edit, the buffer
// writes over the very file its bytes are mapped from: they are copied first,
// so that what is written is the text loaded, and the buffer stays so.
TEST(LargeFiles, ASaveInPlaceOverItsOwnBytesWritesTheTextLoaded) {
    std::int64_t lines = 0;
    const std::string text = mappedFile(lines);
    ScratchDir dir;
    const std::string file = withSecondName(dir, text);

    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    ASSERT_TRUE(answered(editor, fmt::format("load big.txt\nsave\nshow {}\nappend \"B\"\nsave\n", lines)))
        << editor.Output();
    editor.CloseInput();
    ASSERT_EQ(editor.Finish(), 0) << editor.Output();
    EXPECT_EQ(editor.Output(), "> 已加载: " + file + "\n> 已保存当前文件\n> " + fmt::format("{}: ", lines) +
                                   lineOf(lines) + "\n> 已追加\n> 已保存当前文件\n> 已退出并保存工作区状态\n");
    EXPECT_TRUE(ReadBack(dir / "second name.txt") == text + "B") << "saved in place, under both names";
}

// Another editor saving in place over the file (through its second name)
// breaks the first editor's lease, and waits until the first has made the
// bytes its own: each buffer keeps the text it loaded.
TEST(LargeFiles, AnotherEditorsSaveInPlaceWaitsUntilTheBytesAreCopied) {
    std::int64_t lines = 0;
    const std::string text = mappedFile(lines);
    ScratchDir dir;
    const std::string file = withSecondName(dir, text);

    EditorProcess first(dir.Path());
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(answered(first, "load big.txt\n")) << first.Output();
    {
        EditorProcess second(dir.Path());
        ASSERT_TRUE(second.Started());
        ASSERT_TRUE(answered(second, "load \"second name.txt\"\ninsert 1:1 \"B\"\nsave\n")) << second.Output();
        EXPECT_TRUE(second.Output().ends_with("> 已插入\n> 已保存当前文件\n> ")) << second.Output();
        second.CloseInput();
        second.Finish();
    }
    EXPECT_TRUE(ReadBack(file) == "B" + text.substr(0, text.size() - 1)) << "saved in place, under both names";
    ASSERT_TRUE(answered(first, fmt::format("show 1\nshow {}\n", lines))) << first.Output();
    EXPECT_TRUE(first.Output().ends_with("> 1: " + lineOf(1) + "\n> " + fmt::format("{}: ", lines) + lineOf(lines) +
                                         "\n> "))
        << first.Output();
    first.CloseInput();
    first.Finish();
}

// --- Memory limits ---

// Under a memory limit (a control group's, as a container's), a load that
// would fill more memory than is left fails with "内存不足" before it reads,
// and the editor goes on as it was; a large file, mapped, needs only its
// index and loads under the same limit.
TEST(LargeFiles, ALoadThatDoesNotFitFailsAndChangesNothing) {
#ifdef LINED_SANITIZED
    GTEST_SKIP() << "memory limits and the sanitizers' shadow memory do not mix";
#endif
    MemoryGroup group(std::uint64_t{1} << 30);
    if (!group.Unavailable().empty())
        GTEST_SKIP() << "no memory limit can be set: " << group.Unavailable();
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "small.txt", "small"));
    // Read into memory: just below the size that is mapped.
    ASSERT_TRUE(WriteFile(dir / "read.txt", std::string(fileio::kMapFrom - 1, 'r')));
    std::string mapped;
    for (std::int64_t n = 1; mapped.size() < 64 * kMiB; ++n)
        mapped += lineOf(n) + "\n";
    ASSERT_TRUE(WriteFile(dir / "mapped.txt", mapped));

    EditorProcess editor(dir.Path(), {.setup = [&group] { group.Join(); }});
    ASSERT_TRUE(editor.Started());
    ASSERT_TRUE(answered(editor, "load small.txt\nappend \"unsaved\"\n")) << editor.Output();
    // Four megabytes left, whatever the editor holds already.
    ASSERT_TRUE(group.SetLimit(group.InUse() + 4 * kMiB));
    ASSERT_TRUE(answered(editor, "load read.txt\neditor-list\nload mapped.txt\nshow 1000000\nedit small.txt\nshow\n"))
        << editor.Output();
    ASSERT_TRUE(group.SetLimit(std::uint64_t{1} << 30));
    editor.CloseInput();
    const int status = editor.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << editor.Output();
    const std::string asked = "文件已修改，是否保存? (y/n) [" + (dir / "small.txt") + "]: ";
    EXPECT_EQ(editor.Output(), "> 已加载: " + (dir / "small.txt") + "\n> 已追加\n> 错误: 内存不足\n> * small.txt [modified]\n" +
                                   "> 已加载: " + (dir / "mapped.txt") + "\n> 1000000: " + lineOf(1000000) +
                                   "\n> 已切换活动文件\n> 1: small\n2: unsaved\n> " + asked);
}

// --- A file larger than the memory the editor may use ---

// Bytes free on the file system of path.
std::uint64_t freeSpace(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

constexpr std::int64_t kHugeLines = 15'000'000;
constexpr std::size_t kHugeWidth = 108;  // 15 million lines: about 1.5 GiB

// Writes the file of kHugeLines lines of lineOf, a megabyte at a time.
bool writeHugeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string piece;
    bool written = fd >= 0;
    for (std::int64_t n = 1; written && n <= kHugeLines; ++n) {
        piece += lineOf(n, kHugeWidth);
        piece += '\n';
        if (piece.size() >= kMiB || n == kHugeLines) {
            written = fileio::WriteFully(fd, piece) == 0;
            piece.clear();
        }
    }
    return fd >= 0 && ::close(fd) == 0 && written;
}

// Compares the file at path, a megabyte at a time, with the lines expected
// gives (from 1, without line ends); the first difference, or empty.
std::string compareHugeFile(const std::string& path, std::int64_t lines,
                            const std::function<std::string(std::int64_t n)>& expected) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path;
    std::string want;
    std::string got(kMiB, '\0');
    std::uint64_t at = 0;
    std::string difference;
    for (std::int64_t n = 1; n <= lines && difference.empty(); ++n) {
        want += expected(n);
        if (n < lines)
            want += '\n';
        if (want.size() < kMiB && n < lines)
            continue;
        got.resize(want.size());
        const auto read = ::pread(fd, got.data(), got.size(), static_cast<off_t>(at));
        if (read != static_cast<ssize_t>(want.size()) || got != want)
            difference = fmt::format("the bytes from {} (line {} or before) differ", at, n);
        at += want.size();
        want.clear();
    }
    char more = 0;
    if (difference.empty() && ::pread(fd, &more, 1, static_cast<off_t>(at)) != 0)
        difference = fmt::format("the file goes on past {}", at);
    ::close(fd);
    return difference;
}

// 1.5 GiB of 15 million lines under a limit of 512 MiB: loaded, shown at its
// start, middle and end, edited there, undone and redone, saved and saved
// again, with every byte right, and the editor never killed.
TEST(LargeFiles, AFileThreeTimesTheMemoryLimitIsEditedWhole) {
#ifdef LINED_SANITIZED
    GTEST_SKIP() << "memory limits and the sanitizers' shadow memory do not mix";
#endif
    MemoryGroup group(512 * kMiB);
    if (!group.Unavailable().empty())
        GTEST_SKIP() << "no memory limit can be set: " << group.Unavailable();
    ScratchDir dir;
    // The file, a copy of it in the state folder once it is edited, and a
    // saved file beside it while the save runs.
    const std::uint64_t fileBytes = static_cast<std::uint64_t>(kHugeLines) * kHugeWidth;
    if (freeSpace(dir.Path()) < 3 * fileBytes + fileBytes / 2)
        GTEST_SKIP() << "less than " << (3 * fileBytes + fileBytes / 2) / kMiB << " MiB free for the file and its copies";
    const std::string file = dir / "huge.txt";
    ASSERT_TRUE(writeHugeFile(file));

    EditorProcess editor(dir.Path(), {.setup = [&group] { group.Join(); }});
    ASSERT_TRUE(editor.Started());
    const std::int64_t middle = kHugeLines / 2;
    const std::vector<std::string> steps = {
        "load huge.txt\n",
        fmt::format("show 1\nshow {}\nshow {}\n", middle, kHugeLines),
        "insert 1:1 \"start \"\n",
        fmt::format("insert {}:10 \" middle\"\nappend \"the end\"\nreplace {}:1 9 \"LAST\"\n", middle, kHugeLines),
        "undo\nundo\nredo\n",
        "save\n",
        "save\n",
        fmt::format("show {}:{}\n", kHugeLines, kHugeLines + 1),
    };
    for (const auto& step : steps)
        ASSERT_TRUE(answered(editor, step)) << "at " << step << editor.Output();
    editor.CloseInput();
    const int status = editor.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << editor.Output();

    auto withMiddle = [middle](std::int64_t n) {
        std::string line = lineOf(n, kHugeWidth);
        return n == middle ? line.insert(9, " middle") : line;
    };
    EXPECT_EQ(editor.Output(),
              "> 已加载: " + file + "\n> 1: " + lineOf(1, kHugeWidth) + "\n> " +
                  fmt::format("{}: {}\n> {}: {}\n", middle, lineOf(middle, kHugeWidth), kHugeLines,
                              lineOf(kHugeLines, kHugeWidth)) +
                  "> 已插入\n> 已插入\n> 已追加\n> 已替换\n> 已撤销\n> 已撤销\n> 已重做\n> 已保存当前文件\n> "
                  "已保存当前文件\n> " +
                  fmt::format("{}: {}\n{}: the end\n", kHugeLines, lineOf(kHugeLines, kHugeWidth), kHugeLines + 1) +
                  "> 已退出并保存工作区状态\n");
    // The second undo took back the replacement, the redo put back nothing
    // more than the append: the last line is as loaded, and the end follows.
    const std::string difference = compareHugeFile(file, kHugeLines + 1, [&](std::int64_t n) {
        if (n == 1)
            return "start " + lineOf(1, kHugeWidth);
        if (n == kHugeLines + 1)
            return std::string("the end");
        return withMiddle(n);
    });
    EXPECT_EQ(difference, "");
}

}  // namespace
