// A save cut short never loses the text and never leaves litter: the built
// editor is killed at every step of a save in turn (the preloaded library,
// tests/support/failing_calls.cpp, raises SIGKILL inside the chosen call, so
// no timer decides where), and the next start is looked at. Also a full file
// system where space cannot be reserved ahead, and hidden files of editors
// that are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/rounds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

std::string stateFolder(const std::string& dir) {
    return StateHomeFor(dir) + "/lined";
}

// The names in folder (none when it is missing), sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The hidden files of saves among names.
std::vector<std::string> hiddenAmong(const std::vector<std::string>& names) {
    std::vector<std::string> hidden;
    for (const auto& name : names)
        if (name.starts_with(".lined-"))
            hidden.push_back(name);
    return hidden;
}

// The recovery files a start names, in the order named.
std::vector<std::string> namedRecoveryFiles(const std::string& said) {
    static const std::string kFound = "发现恢复文件: ";
    std::vector<std::string> files;
    for (auto at = said.find(kFound); at != std::string::npos; at = said.find(kFound, at)) {
        at += kFound.size();
        files.push_back(said.substr(at, said.find('\n', at) - at));
    }
    return files;
}

// The editor's environment: the preloaded library, and more of its settings.
std::function<void()> preloaded(std::vector<std::pair<std::string, std::string>> settings,
                                bool asNobody = false) {
    return [settings = std::move(settings), asNobody] {
        if (asNobody && !BecomeNobody())
            ::_exit(125);
        ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
        for (const auto& [name, value] : settings)
            ::setenv(name.c_str(), value.c_str(), 1);
    };
}

// Runs commands in an editor in dir; whether it was killed (by itself,
// through the library) before it ended, and what it said.
struct EditorRun {
    bool killed = false;
    std::string said;
};

EditorRun runEditor(const std::string& dir, const std::string& commands, const std::function<void()>& setup) {
    EditorProcess editor(dir, {.setup = setup});
    if (!editor.Started())
        return {false, "<not started>"};
    editor.Send(commands);
    editor.CloseInput();
    const int status = editor.Finish();
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, editor.Output()};
}

// What the next start at a terminal says before its first prompt: a person
// is there, and hears of every recovery file not named yet.
std::string nextStart(const std::string& dir, const std::function<void()>& setup = {}) {
    return StartAtATerminal(dir, setup);
}

// Where a save of a.txt in dir works: the file itself, and its new file
// (unnamed, or under a hidden name); not the state file an editor writes as
// it ends, after the save.
std::string killedIn(const ScratchDir& dir) {
    return (dir / "a.txt") + ":" + (dir / ".lined-") + ":" + (dir / "#");
}

// --- In-place saves under kill -9 ---

// A file larger than what a journal copies (8 MB): its journal relies on the
// file, so only the save's own copy can bring its text back once the file
// is torn.
std::string largeText() {
    std::string text;
    for (int i = 0; text.size() < (9u << 20); ++i)
        text += "line " + std::to_string(i) + " of a file saved in place\n";
    return text;
}

// The two kinds of file that are written in place.
struct InPlace {
    const char* name;
    bool asNobody;  // else hard-linked, saved by root
    // Space cannot be reserved ahead (as on NFSv3): the part beyond the old
    // length is written first.
    bool noReserving = false;
};

class InPlaceSaveKilled : public testing::TestWithParam<InPlace> {};

// The editor is killed at each step of an in-place save in turn, from the
// first byte of the copy to the removal of the copy, until a save gets to its
// end. After every kill the next start leaves the file whole under every
// name: it finishes a save whose copy is there (the file then holds the new
// text, and the start says so once, on a line of its own), or the file holds
// its old text and the new one is in a recovery file the start names. No
// copy is left behind.
TEST_P(InPlaceSaveKilled, TheNextStartFinishesTheSaveOrNamesTheText) {
    const InPlace& c = GetParam();
    const std::string old = largeText();
    const std::string commands = "load a.txt\ninsert 1:1 \"NEW \"\nsave\n";
    std::vector<std::pair<std::string, std::string>> settings;
    if (c.noReserving)
        settings.emplace_back("LINED_FAIL_CALL", "fallocate:95");

    // Lays down the file, in a directory nobody may not write when asNobody.
    auto layDown = [&](const ScratchDir& dir) {
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(dir / "a.txt", old));
        if (c.asNobody) {
            ASSERT_EQ(::chown((dir / "a.txt").c_str(), kNobody, kNobody), 0);
        } else {
            ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "other").c_str()), 0);
        }
    };

    std::string saved;  // the text a save that got to its end wrote
    {
        ScratchDir dir;
        layDown(dir);
        EditorRun run = runEditor(dir.Path(), commands, preloaded(settings, c.asNobody));
        ASSERT_NE(run.said.find("已保存当前文件"), std::string::npos) << run.said;
        saved = ReadBack(dir / "a.txt");
        ASSERT_NE(saved, old);
    }

    int kills = 0;
    int torn = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        ASSERT_LT(step, 100) << "the save never got to its end";
        ScratchDir dir;
        layDown(dir);
        const std::string prefixes = killedIn(dir) + ":" + stateFolder(dir.Path()) + "/saves";
        auto killing = settings;
        killing.emplace_back("LINED_KILL_AT", std::to_string(step));
        killing.emplace_back("LINED_KILL_IN", prefixes);
        EditorRun run = runEditor(dir.Path(), commands, preloaded(killing, c.asNobody));
        if (!run.killed) {
            EXPECT_NE(run.said.find("已保存当前文件"), std::string::npos) << run.said;
            break;
        }
        ++kills;
        const std::string file = ReadBack(dir / "a.txt");
        const bool wasTorn = file != old && file != saved;
        torn += wasTorn ? 1 : 0;
        const std::string said = nextStart(dir.Path(), preloaded(settings, c.asNobody));
        const std::string after = ReadBack(dir / "a.txt");
        const std::string finished = "已完成中断的保存: " + (dir / "a.txt") + "\n";

        EXPECT_TRUE(after == old || after == saved) << "left torn; the start said: " << said;
        if (!c.asNobody) {
            EXPECT_TRUE(ReadBack(dir / "other") == after);
        }
        bool textKept = after == saved;
        for (const auto& named : namedRecoveryFiles(said))
            textKept = textKept || ReadBack(named) == saved;
        EXPECT_TRUE(textKept) << said;
        if (wasTorn) {
            EXPECT_NE(said.find(finished), std::string::npos) << said;
        }
        if (said.find(finished) != std::string::npos) {
            EXPECT_TRUE(after == saved);
            EXPECT_EQ(said.find(finished), said.rfind(finished)) << said;
            EXPECT_EQ(said.find("发现恢复文件"), std::string::npos) << said;
            // Told once: not again at the start after.
            EXPECT_EQ(nextStart(dir.Path(), preloaded(settings, c.asNobody)).find("已完成中断的保存"),
                      std::string::npos);
        }
        EXPECT_EQ(namesIn(stateFolder(dir.Path()) + "/saves"), std::vector<std::string>{});
        EXPECT_EQ(hiddenAmong(dir.Names()), std::vector<std::string>{});
    }
    // The kills reached the file itself, half way through its bytes.
    EXPECT_GT(kills, 0);
    EXPECT_GT(torn, 0);
}

INSTANTIATE_TEST_SUITE_P(Saves, InPlaceSaveKilled,
                         testing::Values(InPlace{"HardLinked", false}, InPlace{"UnwritableDirectory", true},
                                         InPlace{"HardLinkedWithoutReserving", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Finishing a save cut short only where nothing else wrote the file ---

// Where a save of a.txt in dir is killed: half way through the write of its
// second block (a file of several), or with its copy kept and named but no
// byte of the file written yet.
enum class KilledAt { HalfWay, BeforeTheFirstByte };

std::function<void()> killing(const ScratchDir& dir, KilledAt at) {
    if (at == KilledAt::HalfWay)
        return preloaded({{"LINED_KILL_IN", dir / "a.txt"}, {"LINED_KILL_CALLS", "write"}, {"LINED_KILL_AT", "2"}});
    // The copy's own sync, then its folder's once it has its name.
    return preloaded({{"LINED_KILL_IN", stateFolder(dir.Path()) + "/saves"},
                      {"LINED_KILL_CALLS", "fsync"},
                      {"LINED_KILL_AT", "2"}});
}

// A text of a few blocks of the in-place write, each line numbered.
std::string textOfBlocks(int blocks, const std::string& mark) {
    std::string text;
    for (int i = 0; text.size() < static_cast<std::size_t>(blocks) << 20; ++i)
        text += mark + " line " + std::to_string(i) + "\n";
    return text;
}

// Sets the modification time of path to a fixed moment long ago.
bool touchLongAgo(const std::string& path) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Appends bytes to path, in place.
bool appendTo(const std::string& path, const std::string& bytes) {
    fileio::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return file.IsOpen() && fileio::WriteFully(file.Get(), bytes) == 0;
}

// Writes bytes at offset into path, in place.
bool writeAt(const std::string& path, off_t offset, const std::string& bytes) {
    fileio::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return file.IsOpen() && ::pwrite(file.Get(), bytes.data(), bytes.size(), offset) ==
                                static_cast<ssize_t>(bytes.size());
}

// A kill during an in-place save of a file with two names, then what someone
// else did to the file, then the next start at a terminal. The start
// finishes the save only when nothing but the save can have written the
// file since it began: otherwise it leaves the file as it finds it, and the
// copy becomes a recovery file it names.
TEST(CutShortSaves, TheNextStartFinishesASaveOnlyWhereNothingElseWroteTheFile) {
    const std::string old = textOfBlocks(3, "old");
    const std::string commands = "load a.txt\ninsert 1:1 \"NEW \"\nsave\n";
    struct Case {
        const char* name;
        KilledAt at;
        std::function<bool(const ScratchDir&)> meanwhile;
        bool finished;
    } cases[] = {
        {"half way, nothing else", KilledAt::HalfWay, [](const ScratchDir&) { return true; }, true},
        {"before the first byte, nothing else", KilledAt::BeforeTheFirstByte,
         [](const ScratchDir&) { return true; }, true},
        {"half way, appended to", KilledAt::HalfWay,
         [](const ScratchDir& dir) { return appendTo(dir / "a.txt", "more\n"); }, false},
        {"half way, a byte of its old part changed", KilledAt::HalfWay,
         [](const ScratchDir& dir) { return writeAt(dir / "a.txt", (5 << 19) + 3, "#"); }, false},
        {"half way, a byte of its new part changed", KilledAt::HalfWay,
         [](const ScratchDir& dir) { return writeAt(dir / "a.txt", 10, "#"); }, false},
        {"half way, cut at a block's end", KilledAt::HalfWay,
         [](const ScratchDir& dir) { return ::truncate((dir / "a.txt").c_str(), 2 << 20) == 0; }, false},
        {"half way, put back as it was, in place", KilledAt::HalfWay,
         [&](const ScratchDir& dir) { return WriteFile(dir / "other", old).has_value(); }, false},
        {"before the first byte, its time changed", KilledAt::BeforeTheFirstByte,
         [](const ScratchDir& dir) { return touchLongAgo(dir / "a.txt"); }, false},
        {"half way, replaced by another file", KilledAt::HalfWay,
         [](const ScratchDir& dir) {
             return WriteFile(dir / "another", "another file\n") &&
                    ::rename((dir / "another").c_str(), (dir / "a.txt").c_str()) == 0;
         },
         false},
        {"half way, removed", KilledAt::HalfWay,
         [](const ScratchDir& dir) { return ::unlink((dir / "a.txt").c_str()) == 0; }, false},
    };
    // A save writes no line end after the last line.
    const std::string saved = "NEW " + old.substr(0, old.size() - 1);
    // Large texts: compared whole, never shown.
    auto same = [](const std::string& a, const std::string& b) { return a == b; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", old));
        ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "other").c_str()), 0);
        EditorRun run = runEditor(dir.Path(), commands, killing(dir, c.at));
        ASSERT_TRUE(run.killed) << run.said;
        ASSERT_EQ(same(ReadBack(dir / "a.txt"), old), c.at == KilledAt::BeforeTheFirstByte);
        ASSERT_TRUE(c.meanwhile(dir));
        const std::string file = ReadBack(dir / "a.txt");
        const std::string other = ReadBack(dir / "other");

        const std::string said = nextStart(dir.Path());
        const std::string finished = "已完成中断的保存: " + (dir / "a.txt") + "\n";
        if (c.finished) {
            EXPECT_TRUE(same(ReadBack(dir / "a.txt"), saved));
            EXPECT_TRUE(same(ReadBack(dir / "other"), saved));
            EXPECT_EQ(said, finished);
        } else {
            EXPECT_TRUE(same(ReadBack(dir / "a.txt"), file));
            EXPECT_TRUE(same(ReadBack(dir / "other"), other));
            EXPECT_EQ(said.find("已完成中断的保存"), std::string::npos) << said;
            const auto named = namedRecoveryFiles(said);
            ASSERT_EQ(named.size(), 1u) << said;
            EXPECT_TRUE(same(ReadBack(named.front()), saved));
        }
        EXPECT_EQ(namesIn(stateFolder(dir.Path()) + "/saves"), std::vector<std::string>{});
        EXPECT_EQ(nextStart(dir.Path()), "");
    }
}

// The start that finishes a save may be any start sharing the state folder:
// a script elsewhere says nothing of it; a load of the file says it, once,
// before the file is loaded; a start at a terminal after that, nothing.
TEST(CutShortSaves, AFinishedSaveIsToldToTheSessionItConcerns) {
    ScratchDir dir;
    ScratchDir elsewhere;
    const std::string old = textOfBlocks(2, "old");
    ASSERT_TRUE(WriteFile(dir / "a.txt", old));
    ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "other").c_str()), 0);
    ASSERT_TRUE(runEditor(dir.Path(), "load a.txt\ninsert 1:1 \"NEW \"\nsave\n", killing(dir, KilledAt::HalfWay)).killed);
    const std::string saved = "NEW " + old.substr(0, old.size() - 1);

    auto script = [&](const ScratchDir& in, const std::string& commands) {
        EditorProcess editor(in.Path(), {.stateHome = StateHomeFor(dir.Path())});
        editor.Send(commands);
        editor.CloseInput();
        editor.Finish();
        return editor.Output();
    };
    EXPECT_EQ(script(elsewhere, "dir-tree\n").find("已完成中断的保存"), std::string::npos);
    EXPECT_TRUE(ReadBack(dir / "other") == saved);
    const std::string loaded = script(dir, "load a.txt\n");
    const std::string file = dir / "a.txt";
    EXPECT_NE(loaded.find("> 已完成中断的保存: " + file + "\n已加载: " + file + "\n"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("已完成中断的保存"), loaded.rfind("已完成中断的保存")) << loaded;
    EXPECT_EQ(nextStart(dir.Path()), "");
}

// A copy that an older editor left, which notes nothing of the file before,
// is made a recovery file, the file left as it is.
TEST(CutShortSaves, ACopyOfAnOlderEditorBecomesARecoveryFile) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "NEW half written"));
    const pid_t gone = StartChild([] { return 0; });
    ASSERT_GT(gone, 0);
    WaitForChild(gone);
    const std::string saves = stateFolder(dir.Path()) + "/saves";
    fs::create_directories(saves);
    const std::string copy = saves + "/" + std::to_string(gone) + "-1.copy";
    ASSERT_TRUE(WriteFile(copy, "lined save copy 1\n" + (dir / "a.txt") + std::string(1, '\0') + "NEW text whole"));

    const std::string said = nextStart(dir.Path());
    EXPECT_EQ(said, "发现恢复文件: " + (dir / "a.txt.save") + "\n");
    EXPECT_EQ(ReadBack(dir / "a.txt.save"), "NEW text whole");
    EXPECT_EQ(ReadBack(dir / "a.txt"), "NEW half written");
    EXPECT_EQ(namesIn(saves), std::vector<std::string>{});
}

// --- A full disk where space cannot be reserved ---

// In a child with its own mounts: a small tmpfs on dir, filled up, and an
// in-place save on it while reserving space is unsupported (as on NFSv3).
// The save fails before the file's first byte changes; what the editor said,
// and whether the file or the directory changed.
std::string saveOnAFullDiskWithoutReserving(const ScratchDir& dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m") != 0)
        return std::string("cannot mount: ") + std::strerror(errno);
    std::string old;
    for (int i = 0; old.size() < (100u << 10); ++i)
        old += "line " + std::to_string(i) + "\n";
    if (!WriteFile(dir / "a.txt", old) || ::link((dir / "a.txt").c_str(), (dir / "other").c_str()) != 0)
        return "cannot lay down the file";
    {
        fileio::UniqueFd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const std::string chunk(4096, 'f');
        while (fileio::WriteFully(filler.Get(), chunk) == 0) {
        }
    }
    const auto names = dir.Names();
    // The new text is longer by more than the room left in the file's last
    // page, and differs from the old from its first byte.
    EditorRun run = runEditor(dir.Path(), "load a.txt\ninsert 1:1 \"" + std::string(8192, 'n') + "\"\nsave\neditor-list\n",
                        preloaded({{"LINED_FAIL_CALL", "fallocate:95"}}));
    std::string report = run.said.find("错误: write " + (dir / "a.txt") + ": no space left on device\n") !=
                                 std::string::npos
                             ? "refused"
                             : "not refused: " + run.said;
    if (ReadBack(dir / "a.txt") != old)
        report += " (file changed)";
    if (dir.Names() != names)
        report += " (names changed)";
    if (run.said.find(" [modified]") == std::string::npos)
        report += " (no longer modified)";
    return report;
}

TEST(CutShortSaves, AFullDiskThatCannotReserveSpaceChangesNoFile) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string said = InChild([&] { return saveOnAFullDiskWithoutReserving(dir); });
    if (said.starts_with("cannot mount"))
        GTEST_SKIP() << said;
    EXPECT_EQ(said, "refused");
}

// --- Hidden files left behind ---

// How the file system treats files without a name.
struct Unnamed {
    const char* name;
    bool supported;
};

class KilledReplacingSave : public testing::TestWithParam<Unnamed> {};

// A save by replacement killed at each of its steps in turn leaves at most
// one hidden file; the next save in that directory (by another editor, of
// another file) removes it, and so does the next start.
TEST_P(KilledReplacingSave, LeavesAtMostOneHiddenFileWhichTheNextSaveOrStartRemoves) {
    const Unnamed& c = GetParam();
    const std::string commands = "load a.txt\nappend \"more\"\nsave\n";
    std::vector<std::pair<std::string, std::string>> settings;
    if (!c.supported)
        settings.emplace_back("LINED_NO_UNNAMED_FILES", "1");
    int left = 0;
    for (bool byTheNextStart : {false, true}) {
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step) + (byTheNextStart ? ", then a start" : ", then a save"));
            ASSERT_LT(step, 100) << "the save never got to its end";
            ScratchDir dir;
            ASSERT_TRUE(WriteFile(dir / "a.txt", "old text\n"));
            ASSERT_TRUE(WriteFile(dir / "b.txt", "another file\n"));
            auto killing = settings;
            killing.emplace_back("LINED_KILL_AT", std::to_string(step));
            killing.emplace_back("LINED_KILL_IN", killedIn(dir));
            EditorRun run = runEditor(dir.Path(), commands, preloaded(killing));
            if (!run.killed)
                break;
            const auto hidden = hiddenAmong(dir.Names());
            EXPECT_LE(hidden.size(), 1u);
            left += static_cast<int>(hidden.size());
            const std::string file = ReadBack(dir / "a.txt");
            EXPECT_TRUE(file == "old text\n" || file == "old text\nmore") << file;
            if (byTheNextStart) {
                (void)nextStart(dir.Path(), preloaded(settings));
            } else {
                // Another editor, with a state folder of its own: only the
                // save itself can find what was left.
                ScratchDir elsewhere;
                EditorStart start{.setup = preloaded(settings), .stateHome = StateHomeFor(elsewhere.Path())};
                EditorProcess editor(dir.Path(), start);
                ASSERT_TRUE(editor.Started());
                editor.Send("load b.txt\nappend \"more\"\nsave\n");
                ASSERT_TRUE(editor.WaitFor("已保存当前文件")) << editor.Output();
            }
            EXPECT_EQ(hiddenAmong(dir.Names()), std::vector<std::string>{});
        }
    }
    // Some kills did leave one, for the save or the start to remove.
    EXPECT_GT(left, 0);
}

INSTANTIATE_TEST_SUITE_P(Saves, KilledReplacingSave,
                         testing::Values(Unnamed{"UnnamedFiles", true}, Unnamed{"NoUnnamedFiles", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the hidden files of editors that are gone go: a name that is not
// quite one of theirs, one whose process runs, and one whose lock is held
// all stay.
TEST(CutShortSaves, ASaveRemovesOnlyHiddenFilesOfEditorsThatAreGone) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "text\n"));
    // A process that has surely ended: a child, waited for.
    const pid_t gone = StartChild([] { return 0; });
    ASSERT_GT(gone, 0);
    WaitForChild(gone);
    const std::string goneName = ".lined-" + std::to_string(gone) + "-abcd1234";
    const std::string lockedName = ".lined-" + std::to_string(gone) + "-lock1234";
    const std::vector<std::string> staying = {
        ".lined-abcdefghij",                                       // no process id
        ".lined-" + std::to_string(gone) + "-abcd123",             // one character short
        ".lined-" + std::to_string(gone) + "-ABCD1234",            // not the editor's letters
        ".lined-0" + std::to_string(gone) + "-abcd1234",           // a process id never has a leading zero
        ".lined-" + std::to_string(::getpid()) + "-abcd1234",      // its process runs
        "lined-" + std::to_string(gone) + "-abcd1234",             // no dot
        lockedName,                                                // its lock is held
    };
    for (const auto& name : staying)
        ASSERT_TRUE(WriteFile(dir / name, "someone's\n"));
    ASSERT_TRUE(WriteFile(dir / goneName, "left by a killed save\n"));
    fileio::UniqueFd held(::open((dir / lockedName).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

    EditorRun run = runEditor(dir.Path(), "load a.txt\nappend \"more\"\nsave\n", {});
    ASSERT_NE(run.said.find("已保存当前文件"), std::string::npos) << run.said;

    std::vector<std::string> expected = staying;
    expected.push_back("a.txt");
    std::sort(expected.begin(), expected.end());
    auto names = dir.Names();
    std::erase(names, ".editor_workspace");
    EXPECT_EQ(names, expected);
}

}  // namespace
