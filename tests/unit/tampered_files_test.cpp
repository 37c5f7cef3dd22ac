// Files that another program changes under a running editor, as an attacker
// or a careless script would: the file swapped for a device, a pipe, a socket
// or a directory; rewritten with its old modification time put back; given a
// second name where the editor keeps its state or a log. And the set-ID bits
// and capabilities of a file saved in place.
// Run against the built editor.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/held_calls.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// A socket bound at path, held open by the test; -2 when none could be made.
int bindSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -2;
    path.copy(address.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

// --- A file swapped for something that is not a file ---

// After the swap, save writes nothing and says why in load's words; the
// buffer stays modified, so that exit still asks about it.
TEST(TamperedFiles, ASaveIntoWhatIsNoLongerAFileIsRefused) {
    struct Swap {
        const char* name;
        // Puts it at file: a descriptor the test holds meanwhile, -1 for
        // none, -2 when it could not.
        std::function<int(const std::string& file)> swap;
    };
    const Swap swaps[] = {
        {"a link to /dev/null", [](const std::string& file) { return ::symlink("/dev/null", file.c_str()) == 0 ? -1 : -2; }},
        {"a pipe with a reader",
         [](const std::string& file) {
             if (::mkfifo(file.c_str(), 0644) != 0)
                 return -2;
             int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return reader >= 0 ? reader : -2;
         }},
        {"a socket", [](const std::string& file) { return bindSocket(file); }},
        {"a directory", [](const std::string& file) { return ::mkdir(file.c_str(), 0755) == 0 ? -1 : -2; }},
    };
    for (const auto& s : swaps) {
        SCOPED_TRACE(s.name);
        ScratchDir dir;
        const std::string file = dir / "f.txt";
        ASSERT_TRUE(WriteFile(file, "old text"));
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send("load f.txt\nappend \"new text\"\n");
        ASSERT_TRUE(editor.WaitFor("已追加\n> ")) << editor.Output();
        ASSERT_EQ(::unlink(file.c_str()), 0);
        const int held = s.swap(file);
        ASSERT_NE(held, -2) << std::strerror(errno);

        editor.Send("save\neditor-list\nexit\n");
        // Until exit asks or ends, whichever this editor does.
        editor.WaitUntil([](const std::string& output) {
            return output.find("是否保存? (y/n)") != std::string::npos ||
                   output.find("已退出并保存工作区状态") != std::string::npos;
        });
        const std::string refused = "> 错误: 不是普通文件: " + file + "\n> * f.txt [modified]\n> " +
                                    "文件已修改，是否保存? (y/n) [" + file + "]: ";
        EXPECT_NE(editor.Output().find(refused), std::string::npos) << editor.Output();
        if (s.name == std::string("a pipe with a reader")) {
            char byte;
            EXPECT_LE(::read(held, &byte, 1), 0) << "the pipe was written";
        }
        if (held >= 0)
            ::close(held);
        editor.CloseInput();
        editor.Finish();
    }
}

// --- A change that hides its time ---

// Waits until the system clock that stamps changes has moved past the last
// change of the file at path, so that the next change gets a later stamp:
// what a program that comes along a moment later sees anyway.
void waitUntilAChangeWouldShow(const std::string& path) {
    const timespec last = statOf(path).st_ctim;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_nsec > last.tv_nsec))
            return;
        ::sched_yield();
    }
}

// Another program writes the file with text of the same size and puts its
// old modification time back (touch -r, cp -p do): size, inode and
// modification time are as the editor met them, and the save still asks.
TEST(TamperedFiles, AChangeWithItsOldModificationTimePutBackStillAsks) {
    ScratchDir dir;
    const std::string file = dir / "a.txt";
    ASSERT_TRUE(WriteFile(file, "their text, first"));
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send("load a.txt\nappend \"mine\"\n");
    ASSERT_TRUE(editor.WaitFor("已追加\n> ")) << editor.Output();

    waitUntilAChangeWouldShow(file);
    const struct stat before = statOf(file);
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string theirs = "their text, later";
        ASSERT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    const struct stat after = statOf(file);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);

    const std::string question = "文件已被其他程序修改，是否覆盖? (y/n) [" + file + "]: ";
    editor.Send("save\nn\n");
    // Until the save is answered, either way.
    editor.WaitUntil([](const std::string& output) {
        return output.find("已取消\n> ") != std::string::npos || output.find("已保存当前文件\n> ") != std::string::npos;
    });
    ASSERT_NE(editor.Output().find("> " + question + "错误: 已取消\n> "), std::string::npos) << editor.Output();
    EXPECT_EQ(ReadBack(file), "their text, later");
    editor.Send("save\ny\n");
    ASSERT_TRUE(editor.WaitFor(question + "已保存当前文件\n> ")) << editor.Output();
    EXPECT_EQ(ReadBack(file), "their text, first\nmine");
    editor.CloseInput();
    editor.Finish();
}

// --- Set-ID bits and capabilities ---

// File capabilities as security.capability holds them (version 2, effective):
// the right to bind low ports.
std::string bindServiceCapability() {
    std::string value;
    for (std::uint32_t word : {0x02000001u, 1u << 10, 0u, 0u, 0u})
        for (int byte = 0; byte < 4; ++byte)
            value.push_back(static_cast<char>((word >> (8 * byte)) & 0xFF));
    return value;
}

std::string capabilitiesOf(const std::string& path) {
    std::string value(64, '\0');
    ssize_t size = ::getxattr(path.c_str(), "security.capability", value.data(), value.size());
    value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return value;
}

// The system clears set-ID bits when anyone but root writes a file, and
// drops its capabilities whoever writes it. A save in place (a file with a
// second name, a directory the user may not write) gives back what the
// user may set: the bits to the file's owner, the capabilities to root. The
// set-group-ID bit only to an owner in the file's group: the kernel refuses
// it to anyone else, and drops it without a word.
TEST(TamperedFiles, AnInPlaceSaveKeepsSetIdBitsAndCapabilities) {
    struct Case {
        const char* name;
        bool secondName;  // else the directory forbids new files
        mode_t mode;
        bool capabilities;
        bool byNobody;  // the file and the editor nobody's, else root's
        gid_t group = kNobody;  // of the file, when nobody's
        mode_t kept = mode;     // the mode after the save
    };
    const Case cases[] = {
        {"set-user-ID, a second name", true, 04755, false, true},
        {"set-group-ID, a second name", true, 02775, false, true},
        {"set-user-ID, a directory the owner may not write", false, 04755, false, true},
        {"set-group-ID, a directory the owner may not write", false, 02775, false, true},
        {"capabilities, a second name, saved by root", true, 0755, true, false},
        {"set-group-ID, an owner outside the file's group", true, 02775, false, true, 0, 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        // With a second name, in a directory of the owner's own, where only
        // the second name keeps the save in place.
        ASSERT_EQ(::mkdir((dir / "own").c_str(), 0755), 0);
        const std::string name = c.secondName ? "own/tool" : "tool";
        const std::string file = dir / name;
        ASSERT_TRUE(WriteFile(file, "#!/bin/sh\necho old\n"));
        if (c.byNobody) {
            ASSERT_EQ(::chown((dir / "own").c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(file.c_str(), kNobody, c.group), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.capabilities) {
            const std::string value = bindServiceCapability();
            if (::setxattr(file.c_str(), "security.capability", value.data(), value.size(), 0) != 0)
                GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
        }
        if (c.secondName) {
            ASSERT_EQ(::link(file.c_str(), (dir / "own/tool-too").c_str()), 0);
        }
        const ino_t inode = statOf(file).st_ino;

        EditorStart start;
        if (c.byNobody)
            start.setup = [] {
                if (!BecomeNobody())
                    ::_exit(125);
            };
        EditorProcess editor(dir.Path(), start);
        ASSERT_TRUE(editor.Started());
        editor.Send("load " + name + "\nappend \"echo new\"\nsave\n");
        ASSERT_TRUE(editor.WaitFor("已保存当前文件\n> ")) << editor.Output();
        EXPECT_EQ(ReadBack(file), "#!/bin/sh\necho old\necho new");
        EXPECT_EQ(statOf(file).st_ino, inode);
        EXPECT_EQ(statOf(file).st_mode & 07777, c.kept);
        EXPECT_EQ(capabilitiesOf(file), c.capabilities ? bindServiceCapability() : "");
        editor.CloseInput();
        editor.Finish();
    }
}

// --- A second name at the state file or a log ---

// A hard link planted at the state file's name or at a log's is refused as a
// symbolic link is: the file it names is never written.
TEST(TamperedFiles, AStateFileOrLogWithASecondNameIsNeverWritten) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "# log\ntext"));
    ASSERT_TRUE(WriteFile(dir / "victim", "someone else's"));
    ASSERT_TRUE(WriteFile(dir / "other victim", "someone else's too"));
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send("load a.txt\n");
    ASSERT_TRUE(editor.WaitFor("已加载: " + (dir / "a.txt") + "\n> ")) << editor.Output();
    ASSERT_EQ(::link((dir / "victim").c_str(), (dir / ".editor_workspace").c_str()), 0);
    fs::remove(dir / ".a.txt.log");  // the log of the load, made by the editor
    ASSERT_EQ(::link((dir / "other victim").c_str(), (dir / ".a.txt.log").c_str()), 0);

    editor.Send("show\nexit\n");
    EXPECT_TRUE(editor.WaitFor("[log warning] open " + (dir / ".a.txt.log") + ": too many links\n"))
        << editor.Output();
    EXPECT_TRUE(editor.WaitFor("> 错误: open " + (dir / ".editor_workspace") + ": too many links\n> "))
        << editor.Output();
    EXPECT_EQ(ReadBack(dir / "victim"), "someone else's");
    EXPECT_EQ(ReadBack(dir / "other victim"), "someone else's too");
    editor.CloseInput();
    editor.Finish();
}

// --- Another file put at the name while a save runs ---

std::string overwriteQuestion(const std::string& file) {
    return "文件已被其他程序修改，是否覆盖? (y/n) [" + file + "]: ";
}

// Waits until the save under way has asked or has said it saved.
bool waitForTheSave(EditorProcess& editor, const std::string& question) {
    return editor.WaitUntil([&](const std::string& output) {
        return output.find(question) != std::string::npos || output.find("已保存当前文件\n") != std::string::npos;
    });
}

// What another program does: its own file takes the name at, in one step.
void putTheirsAt(const std::string& at, const std::string& text) {
    ASSERT_TRUE(WriteFile(at + ".theirs", text));
    ASSERT_EQ(::rename((at + ".theirs").c_str(), at.c_str()), 0);
}

// The names in dir that a save's hidden files have.
std::vector<std::string> hiddenFilesIn(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".lined-"))
            hidden.push_back(entry.path().filename());
    return hidden;
}

// Another program puts its file at the name while a save by replacement is
// held where the new file takes that name (the names exchanged, or a new
// file linked in where none was): the save leaves that file in place and
// asks; n keeps it, and y at the next save writes over it. So for a file
// the buffer was loaded from and for one it is the first to write, on file
// systems with files without a name and without.
TEST(TamperedFiles, AFilePutAtTheNameWhileASaveReplacesItIsAskedAbout) {
    struct Case {
        const char* name;
        bool existed;
        bool unnamedFiles;
    } cases[] = {
        {"loaded, files without a name", true, true},
        {"loaded, hidden names", true, false},
        {"new, files without a name", false, true},
        {"new, hidden names", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = fs::canonical(dir.Path()) / "a.txt";
        if (c.existed)
            ASSERT_TRUE(WriteFile(file, "first"));
        HeldCalls held(dir.Path(), "link,rename", file);
        ASSERT_TRUE(held.Ready());
        const auto holding = held.Setup();
        EditorProcess editor(dir.Path(), {.setup = [&] {
                                 holding();
                                 if (!c.unnamedFiles)
                                     ::setenv("LINED_NO_UNNAMED_FILES", "1", 1);
                             }});
        ASSERT_TRUE(editor.Started());
        editor.Send(std::string(c.existed ? "load a.txt\n" : "init a.txt\n") + "append \"mine\"\nsave\n");
        const std::string step = held.WaitForHeld();
        ASSERT_TRUE(step == "rename " + file || step == "link " + file) << step << "\n" << editor.Output();
        putTheirsAt(file, "their text");
        held.ReleaseAll();

        const std::string question = overwriteQuestion(file);
        ASSERT_TRUE(waitForTheSave(editor, question)) << editor.Output();
        EXPECT_NE(editor.Output().find("> " + question), std::string::npos) << editor.Output();
        EXPECT_EQ(ReadBack(file), "their text");
        editor.Send("n\n");
        EXPECT_TRUE(editor.WaitFor(question + "错误: 已取消\n> ")) << editor.Output();
        EXPECT_EQ(ReadBack(file), "their text");
        EXPECT_EQ(hiddenFilesIn(dir.Path()), std::vector<std::string>());

        editor.Send("save\ny\n");
        EXPECT_TRUE(editor.WaitFor(question + "已保存当前文件\n> ")) << editor.Output();
        EXPECT_EQ(ReadBack(file), c.existed ? "first\nmine" : "mine");
        EXPECT_EQ(hiddenFilesIn(dir.Path()), std::vector<std::string>());
        editor.CloseInput();
        editor.Finish();
    }
}

// A file saved in place (it has a second name, a-too.txt) while another
// program makes its name a second name of other.txt. Returns the
// canonical path of a.txt.
std::string twoFilesWithTwoNames(const ScratchDir& dir) {
    const std::string file = fs::canonical(dir.Path()) / "a.txt";
    EXPECT_TRUE(WriteFile(file, "first"));
    EXPECT_EQ(::link(file.c_str(), (dir / "a-too.txt").c_str()), 0);
    EXPECT_TRUE(WriteFile(dir / "other.txt", "other text"));
    return file;
}

// What another program does: a.txt becomes a second name of other.txt.
void makeItASecondNameOfOther(const ScratchDir& dir) {
    ASSERT_EQ(::link((dir / "other.txt").c_str(), (dir / "swap.tmp").c_str()), 0);
    ASSERT_EQ(::rename((dir / "swap.tmp").c_str(), (dir / "a.txt").c_str()), 0);
}

// The swap comes before the save has written a byte: as it opens the file,
// or while it keeps its copy of the text (which takes a name from the file
// it opened, and so changes it). Either way it writes nothing and asks;
// n leaves both files as they were, and y (at the next save) writes into
// the file now at the name, as the person said.
TEST(TamperedFiles, AnInPlaceSaveThatFindsAnotherFileBeforeWritingAsks) {
    struct Case {
        const char* name;
        const char* kind;  // the call held
        bool heldAtLoad;   // the load makes the same call
    } cases[] = {
        {"held as it opens the file", "open", true},
        {"held while it keeps its copy", "fsync", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = twoFilesWithTwoNames(dir);
        const std::string copies = fs::weakly_canonical(StateHomeFor(dir.Path())) / "lined" / "saves";
        const std::string where = c.kind == std::string("open") ? file : copies;
        HeldCalls held(dir.Path(), c.kind, where);
        ASSERT_TRUE(held.Ready());
        EditorProcess editor(dir.Path(), {.setup = held.Setup()});
        ASSERT_TRUE(editor.Started());
        editor.Send("load a.txt\nappend \"mine\"\n");
        if (c.heldAtLoad) {
            ASSERT_TRUE(held.WaitForHeld().starts_with(std::string(c.kind) + " " + where));
            held.Release();
        }
        ASSERT_TRUE(editor.WaitFor("已追加\n> ")) << editor.Output();
        editor.Send("save\n");
        ASSERT_TRUE(held.WaitForHeld().starts_with(std::string(c.kind) + " " + where)) << editor.Output();
        makeItASecondNameOfOther(dir);
        held.ReleaseAll();

        const std::string question = overwriteQuestion(file);
        ASSERT_TRUE(waitForTheSave(editor, question)) << editor.Output();
        editor.Send("n\n");
        EXPECT_TRUE(editor.WaitFor(question + "错误: 已取消\n> ")) << editor.Output();
        EXPECT_EQ(ReadBack(dir / "other.txt"), "other text");
        EXPECT_EQ(ReadBack(dir / "a-too.txt"), "first");

        editor.Send("save\ny\n");
        EXPECT_TRUE(editor.WaitFor(question + "已保存当前文件\n> ")) << editor.Output();
        EXPECT_EQ(ReadBack(dir / "other.txt"), "first\nmine");
        EXPECT_EQ(ReadBack(dir / "a-too.txt"), "first");
        editor.CloseInput();
        editor.Finish();
    }
}

// The swap comes once the save writes: it goes on writing the file it
// checked, through the descriptor it checked, under its other name;
// other.txt is untouched, and the next save asks before it writes over
// what is now at the name.
TEST(TamperedFiles, AnInPlaceSaveWritesOnlyIntoTheFileItChecked) {
    ScratchDir dir;
    const std::string file = twoFilesWithTwoNames(dir);
    HeldCalls held(dir.Path(), "write", file);
    ASSERT_TRUE(held.Ready());
    EditorProcess editor(dir.Path(), {.setup = held.Setup()});
    ASSERT_TRUE(editor.Started());
    editor.Send("load a.txt\nappend \"mine\"\nsave\n");
    ASSERT_EQ(held.WaitForHeld(), "write " + file) << editor.Output();
    makeItASecondNameOfOther(dir);
    held.ReleaseAll();

    ASSERT_TRUE(editor.WaitFor("已保存当前文件\n> ")) << editor.Output();
    EXPECT_EQ(ReadBack(dir / "other.txt"), "other text");
    EXPECT_EQ(ReadBack(dir / "a-too.txt"), "first\nmine");
    const std::string question = overwriteQuestion(file);
    editor.Send("save\nn\n");
    EXPECT_TRUE(editor.WaitFor(question + "错误: 已取消\n> ")) << editor.Output();
    EXPECT_EQ(ReadBack(dir / "other.txt"), "other text");
    editor.CloseInput();
    editor.Finish();
}

}  // namespace
