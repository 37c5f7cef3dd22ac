#include "logging/manager.h"
#include "tests/support/rounds.h"
#include "tests/support/warnings_to.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "store/file_read.h"
#include "base/path.h"
#include "tests/support/child_process.h"
#include "events/bus.h"
#include "tests/support/fifo_writer.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

using namespace std::chrono;

// Splits text at LF; the text after the last LF, if any, is the final element.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The system's wording of errnum as errors show it, e.g. ": not a directory".
std::string systemReason(int errnum) {
    auto message = OsError("op", "path", errnum).message;
    return message.substr(message.find(": "));
}

TEST(LogFilePath, HiddenLogBesideTheFile) {
    struct Case {
        const char* source;
        std::string want;
    } cases[] = {
        {"/srv/docs/notes.txt", "/srv/docs/.notes.txt.log"},
        {"/srv/docs/.profile", "/srv/docs/..profile.log"},
        {"/srv//docs/./x/../Makefile", "/srv/docs/.Makefile.log"},
        {"/top.md", "/.top.md.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogFilePath(c.source), c.want) << c.source;
    }
}

// Each test gets its own scratch directory and a file that collects warnings.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        warningFd_ = ::open((dir_ + "/warnings").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(warningFd_, 0);
        oldUmask_ = ::umask(022);
    }

    void TearDown() override {
        ::umask(oldUmask_);
        ::close(warningFd_);
    }

    std::string at(std::string_view name) const { return path::Join(dir_, name); }

    std::string logOf(std::string_view name) const { return ReadBack(LogFilePath(at(name))); }

    std::string warnings() const { return ReadBack(dir_ + "/warnings"); }

    static Event commandEvent(std::string file, std::string raw, TimePoint when = TimePoint{}) {
        return Event{.Type = EventCommandExecuted,
                     .Timestamp = when,
                     .Command = raw.substr(0, raw.find(' ')),
                     .Raw = raw,
                     .File = std::move(file),
                     .Metadata = {}};
    }

    ScratchDir scratch_;
    std::string dir_ = scratch_.Path();
    int warningFd_ = -1;
    mode_t oldUmask_ = 0;
};

TEST_F(ManagerTest, EnableWritesOneSessionLinePerRun) {
    Manager logs(WarningsTo(warningFd_));
    auto before = FormatTimestamp(system_clock::now());
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    auto after = FormatTimestamp(system_clock::now());
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    ASSERT_TRUE(logs.Disable(at("a.txt")));
    ASSERT_TRUE(logs.Enable(at("a.txt")));

    auto lines = splitLines(logOf("a.txt"));
    ASSERT_EQ(lines.size(), 1u) << logOf("a.txt");
    const std::string prefix = "session start at ";
    ASSERT_EQ(lines[0].size(), prefix.size() + 17);
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    auto stamp = lines[0].substr(prefix.size());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(logOf("a.txt").back(), '\n');
    EXPECT_EQ(warnings(), "");

    // A new run (a new manager) starts a new session in the same log.
    Manager nextRun(WarningsTo(warningFd_));
    ASSERT_TRUE(nextRun.Enable(at("a.txt")));
    EXPECT_EQ(splitLines(logOf("a.txt")).size(), 2u);
}

TEST_F(ManagerTest, HandleAppendsStampAndRawForEnabledFilesOnly) {
    Manager logs(WarningsTo(warningFd_));
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    const TimePoint when = sys_days{2024y / March / 5} + 9h + 5min + 2s + 700ms;
    const TimePoint later = when + 38s;

    logs.Handle(commandEvent(at("a.txt"), "log-on", when));
    logs.Handle(commandEvent(at("b.txt"), "save", when));  // not enabled
    logs.Handle(commandEvent("", "dir-tree", when));       // no file
    Event other = commandEvent(at("a.txt"), "other type", when);
    other.Type = "file_saved";
    logs.Handle(other);
    logs.Handle(commandEvent(at("a.txt"), "save", later));
    ASSERT_TRUE(logs.Disable(at("a.txt")));
    logs.Handle(commandEvent(at("a.txt"), "after off", later));

    auto lines = splitLines(logOf("a.txt"));
    ASSERT_EQ(lines.size(), 3u) << logOf("a.txt");
    EXPECT_EQ(lines[1], FormatTimestamp(when) + " log-on");
    EXPECT_EQ(lines[2], FormatTimestamp(later) + " save");
    EXPECT_EQ(fileio::Stat(LogFilePath(at("b.txt"))).error().kind, ErrorKind::NotFound);
    EXPECT_EQ(warnings(), "");
}

TEST_F(ManagerTest, LinesAreTrimmedOfUnicodeSpace) {
    Manager logs(WarningsTo(warningFd_));
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    const TimePoint when = sys_days{2023y / December / 31} + 23h + 59min + 59s;
    const std::string raws[] = {
        "save \t",
        "insert 1:1 \"x\"\u3000",          // ideographic space
        "undo\u00A0\u2028\r",               // no-break space, line separator, CR
        "show 1-2\u0085\u2003  ",          // next line, em space
    };
    for (const auto& raw : raws)
        logs.Handle(commandEvent(at("a.txt"), raw, when));

    auto stamp = FormatTimestamp(when);
    std::string want = splitLines(logOf("a.txt"))[0] + "\n" + stamp + " save\n" + stamp +
                       " insert 1:1 \"x\"\n" + stamp + " undo\n" + stamp + " show 1-2\n";
    EXPECT_EQ(logOf("a.txt"), want);
}

TEST_F(ManagerTest, BusDeliversToTheLog) {
    Manager logs(WarningsTo(warningFd_));
    Bus bus;
    bus.Subscribe(logs);
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    const TimePoint when = sys_days{2024y / March / 5} + 9h + 5min + 40s;

    bus.Publish(commandEvent(at("a.txt"), "save", when));

    auto lines = splitLines(logOf("a.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], FormatTimestamp(when) + " save");
}

TEST_F(ManagerTest, CreatesMissingDirectoriesAndLogWithTheirModes) {
    Manager logs(WarningsTo(warningFd_));
    ASSERT_TRUE(logs.Enable(at("new/deeper/a.txt")));

    struct stat info {};
    for (const char* name : {"new", "new/deeper"}) {
        ASSERT_EQ(::stat(at(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    }
    ASSERT_EQ(::stat(at("new/deeper/.a.txt.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(splitLines(logOf("new/deeper/a.txt")).size(), 1u);
    // The logged file itself is never created.
    EXPECT_NE(::access(at("new/deeper/a.txt").c_str(), F_OK), 0);
}

TEST_F(ManagerTest, PathsAreKeyedAbsoluteAndExact) {
    Manager logs(WarningsTo(warningFd_));
    EXPECT_EQ(logs.ActivePaths(), std::vector<std::string>{});

    ASSERT_TRUE(logs.Enable(at("b.txt")));
    ASSERT_TRUE(logs.Enable(at("sub/../A.txt")));
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    ASSERT_TRUE(logs.Enable(at("b.txt")));

    std::vector<std::string> want = {at("A.txt"), at("a.txt"), at("b.txt")};
    EXPECT_EQ(logs.ActivePaths(), want);

    ASSERT_TRUE(logs.Disable(at("a.txt")));
    ASSERT_TRUE(logs.Disable(at("never.txt")));  // not enabled: no failure
    want = {at("A.txt"), at("b.txt")};
    EXPECT_EQ(logs.ActivePaths(), want);
    // Switching off leaves the log in place.
    EXPECT_EQ(splitLines(logOf("a.txt")).size(), 1u);
}

TEST_F(ManagerTest, ShowReturnsTheLogBytes) {
    Manager logs(WarningsTo(warningFd_));
    const std::string content = "session start at 20240305 09:05:02\n20240305 09:05:02 log-on\nno final LF";
    ASSERT_TRUE(WriteFile(at(".a.txt.log"), content));

    auto shown = logs.Show(at("a.txt"));
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(*shown, content);  // logging need not be on to read a log

    auto missing = logs.Show(at("none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_NE(missing.error().message.find(at(".none.txt.log")), std::string::npos)
        << missing.error().message;
}

// A log that is a pipe or a device is no log to show: a pipe with no writer
// would stall the command for good, and /dev/zero would never end. Show must
// fail without reading it. Here a writer does turn up and would feed the pipe
// a line; it stops knocking once Show has returned.
TEST_F(ManagerTest, ShowDoesNotReadAPipe) {
    Manager logs(WarningsTo(warningFd_));
    const std::string log = at(".a.txt.log");
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    Result<std::string> content;
    {
        FifoWriter writer(log, "x\n");
        content = logs.Show(at("a.txt"));
    }
    EXPECT_FALSE(content) << "a pipe was read as the log: " << *content;
}

// A log directory that runs through a regular file cannot be created. Enable
// warns and still succeeds; the session line is retried by the next Enable.
TEST_F(ManagerTest, UncreatableLogDirectoryWarnsAndRetriesSessionLine) {
    ASSERT_TRUE(WriteFile(at("plain"), "x"));
    const std::string target = at("plain/sub/a.txt");
    Manager logs(WarningsTo(warningFd_));

    ASSERT_TRUE(logs.Enable(target));
    EXPECT_EQ(logs.ActivePaths(), std::vector<std::string>{target});
    auto warned = warnings();
    EXPECT_EQ(warned.rfind("[log warning] ", 0), 0u) << warned;
    EXPECT_EQ(splitLines(warned).size(), 1u) << warned;
    EXPECT_EQ(warned.back(), '\n');
    EXPECT_NE(warned.find(at("plain")), std::string::npos) << warned;
    EXPECT_NE(warned.find(systemReason(ENOTDIR)), std::string::npos) << warned;

    ASSERT_EQ(::unlink(at("plain").c_str()), 0);
    ASSERT_TRUE(logs.Enable(target));
    auto lines = splitLines(ReadBack(at("plain/sub/.a.txt.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("session start at ", 0), 0u);
    EXPECT_EQ(splitLines(warnings()).size(), 1u);
}

// A log that is a link (here to /dev/full) is never written through: every
// append is refused in the system's words.
TEST_F(ManagerTest, UnwritableLogWarnsFromEnableAndHandle) {
    ASSERT_EQ(::symlink("/dev/full", at(".a.txt.log").c_str()), 0);
    Manager logs(WarningsTo(warningFd_));
    const TimePoint when = sys_days{2024y / March / 5} + 9h;

    ASSERT_TRUE(logs.Enable(at("a.txt")));
    logs.Handle(commandEvent(at("a.txt"), "log-on", when));

    auto lines = splitLines(warnings());
    ASSERT_EQ(lines.size(), 2u) << warnings();
    // The system's own words come through unchanged after the prefix.
    for (const auto& line : lines)
        EXPECT_EQ(line, "[log warning] " + OsError("open", at(".a.txt.log"), ELOOP).message);
    EXPECT_EQ(logs.ActivePaths(), std::vector<std::string>{at("a.txt")});

    // Once the log can be written, the next event and the next Enable both get through.
    ASSERT_EQ(::unlink(at(".a.txt.log").c_str()), 0);
    logs.Handle(commandEvent(at("a.txt"), "save", when));
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    ASSERT_TRUE(logs.Enable(at("a.txt")));
    lines = splitLines(logOf("a.txt"));
    ASSERT_EQ(lines.size(), 2u) << logOf("a.txt");
    EXPECT_EQ(lines[0], FormatTimestamp(when) + " save");
    EXPECT_EQ(lines[1].rfind("session start at ", 0), 0u);
    EXPECT_EQ(splitLines(warnings()).size(), 2u);
}

// Something planted where a log belongs is neither written nor shown: a link
// (to a file of someone else's) or a pipe that another program holds open.
// Nothing waits on the pipe.
TEST_F(ManagerTest, LogsGoOnlyIntoRegularFilesReallyThere) {
    ASSERT_TRUE(WriteFile(at("victim"), "root:x:0:0\n"));
    ASSERT_EQ(::symlink(at("victim").c_str(), at(".linked.txt.log").c_str()), 0);
    ASSERT_EQ(::mkfifo(at(".piped.txt.log").c_str(), 0666), 0);
    int reader = ::open(at(".piped.txt.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Manager logs(WarningsTo(warningFd_));

    ASSERT_TRUE(logs.Enable(at("linked.txt")));
    logs.Handle(commandEvent(at("linked.txt"), "append \"password=hunter2\""));
    ASSERT_TRUE(logs.Enable(at("piped.txt")));
    logs.Handle(commandEvent(at("piped.txt"), "append \"password=hunter2\""));

    EXPECT_EQ(ReadBack(at("victim")), "root:x:0:0\n");
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe was written";
    ::close(reader);
    const std::string refusedLink = "[log warning] " + OsError("open", at(".linked.txt.log"), ELOOP).message;
    const std::string refusedPipe = "[log warning] write " + at(".piped.txt.log") + ": not a regular file";
    EXPECT_EQ(splitLines(warnings()),
              (std::vector<std::string>{refusedLink, refusedLink, refusedPipe, refusedPipe}));

    EXPECT_EQ(logs.Show(at("linked.txt")).error().message, OsError("open", at(".linked.txt.log"), ELOOP).message);
    EXPECT_EQ(logs.Show(at("piped.txt")).error().message, "read " + at(".piped.txt.log") + ": not a regular file");
}

// A line that does not fit (here: past a file size limit) is cut back out, so
// the next line starts on a line of its own.
TEST_F(ManagerTest, ALineThatCannotBeWrittenWholeIsNotWrittenAtAll) {
    const std::string before = "2024-03-05 09:00:00 load a.txt\n";
    ASSERT_TRUE(WriteFile(at(".a.txt.log"), before));
    std::string warned = InChild([&]() -> std::string {
        int warningPipe[2];
        if (::pipe(warningPipe) != 0)
            return "no pipe";
        LimitFileSize(before.size() + 10);
        {
            Manager logs(WarningsTo(warningPipe[1]));
            logs.Restore({at("a.txt")});  // the session line does not fit
            logs.Handle(commandEvent(at("a.txt"), "append \"a line far longer than what is left\""));
        }
        ::close(warningPipe[1]);
        char text[4096];
        auto got = ::read(warningPipe[0], text, sizeof text);
        return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
    });
    EXPECT_EQ(logOf("a.txt"), before);
    EXPECT_EQ(splitLines(warned),
              std::vector<std::string>(2, "[log warning] " + OsError("write", at(".a.txt.log"), EFBIG).message));

    Manager logs(WarningsTo(warningFd_));
    logs.Restore({at("a.txt")});
    auto lines = splitLines(logOf("a.txt"));
    ASSERT_EQ(lines.size(), 2u) << logOf("a.txt");
    EXPECT_EQ(lines[1].rfind("session start at ", 0), 0u);
}

TEST_F(ManagerTest, RestoreEnablesEveryPathDespiteFailures) {
    ASSERT_TRUE(WriteFile(at("plain"), "x"));
    Manager logs(WarningsTo(warningFd_));

    logs.Restore({at("b.txt"), at("plain/a.txt"), at("gone/a.txt")});

    std::vector<std::string> want = {at("b.txt"), at("gone/a.txt"), at("plain/a.txt")};
    EXPECT_EQ(logs.ActivePaths(), want);
    EXPECT_EQ(splitLines(logOf("b.txt")).size(), 1u);
    EXPECT_EQ(splitLines(logOf("gone/a.txt")).size(), 1u);
    EXPECT_EQ(splitLines(warnings()).size(), 1u) << warnings();
}

// Two editors logging one file (two terminals in one project): each line goes
// out in one append, so no line of one is ever cut by a line of the other.
TEST(ManagerAcrossProcesses, LinesOfTwoWritersNeverInterleave) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string file = dir / "shared.txt";
    constexpr int kLines = RaceRounds(2000, 400);
    // Lines long enough to need several pages, each telling who wrote it.
    auto payload = [](int writer, int i) {
        return fmt::format("w{} {} {}", writer, i, std::string(100 + (i * 7919) % 20000, "ab"[writer]));
    };
    std::vector<pid_t> writers;
    for (int writer = 0; writer < 2; ++writer) {
        writers.push_back(StartChild([&] {
            Manager logger(WarningsTo(STDERR_FILENO));
            (void)logger.Enable(file);
            for (int i = 0; i < kLines; ++i)
                logger.Handle(Event{EventCommandExecuted, system_clock::now(), "append", payload(writer, i), file, {}});
            return 0;
        }));
    }
    for (pid_t pid : writers) {
        int status = WaitForChild(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto log = fileio::ReadFile(LogFilePath(file));
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->ends_with('\n'));
    int sessions = 0;
    int next[2] = {0, 0};
    for (const auto& line : splitLines(*log)) {
        if (line.starts_with("session start at ")) {
            EXPECT_EQ(line.size(), 17 + 17u);
            ++sessions;
            continue;
        }
        ASSERT_GT(line.size(), 18u);
        int writer = line[19] == '0' ? 0 : 1;
        ASSERT_LT(next[writer], kLines);
        // Whole, and in each writer's own order.
        ASSERT_EQ(line.substr(18), payload(writer, next[writer])) << "after line " << next[writer] << " of w" << writer;
        ++next[writer];
    }
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

}  // namespace
