// What a person sees when the system fails a call that is rarely seen failing
// (a sync, a rename, reserving space, reading a directory), after everything
// before it went well: the error in the system's words with the path, and the
// file as it was. The built editor runs with a library preloaded that fails
// the named call (tests/support/failing_calls.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

// Sets what the preloaded library does in the editor about to start.
std::function<void()> preloaded(std::string failCall, bool untypedEntries = false) {
    return [failCall = std::move(failCall), untypedEntries] {
        ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
        if (!failCall.empty())
            ::setenv("LINED_FAIL_CALL", failCall.c_str(), 1);
        if (untypedEntries)
            ::setenv("LINED_UNTYPED_ENTRIES", "1", 1);
    };
}

std::string failing(const char* call, int errnum) {
    return fmt::format("{}:{}", call, errnum);
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// A save whose last steps fail: by replacement (the new file's sync, the
// rename that puts it in place) and in place (reserving the space). The
// directory holds the same names afterwards, and the file the same text and
// inode.
struct FailedSave {
    const char* name;
    std::string failCall;
    bool hardLinked;  // a second name "other": saved in place
    std::string reason;
};

TEST(SystemFailures, ASaveThatFailsLeavesTheFileAsItWas) {
    const FailedSave cases[] = {
        {"sync of the new file", failing("fsync", EIO), false, "sync {}: input/output error"},
        {"rename into place", failing("rename", EDQUOT), false, "rename {}: disk quota exceeded"},
        {"reserving the space", failing("fallocate", ENOSPC), true, "write {}: no space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = dir / "a.txt";
        ASSERT_TRUE(WriteFile(file, "old text\n"));
        if (c.hardLinked) {
            ASSERT_EQ(::link(file.c_str(), (dir / "other").c_str()), 0);
        }
        const auto names = dir.Names();
        const ino_t inode = inodeOf(file);

        EditorProcess editor(dir.Path(), {.setup = preloaded(c.failCall)});
        ASSERT_TRUE(editor.Started());
        editor.Send("load a.txt\nappend \"new\"\nsave\n");
        const std::string error = "> 错误: " + fmt::format(fmt::runtime(c.reason), file) + "\n";
        ASSERT_TRUE(editor.WaitFor(error)) << editor.Output();

        EXPECT_EQ(ReadBack(file), "old text\n");
        EXPECT_EQ(inodeOf(file), inode);
        EXPECT_EQ(dir.Names(), names);
        if (c.hardLinked) {
            EXPECT_EQ(ReadBack(dir / "other"), "old text\n");
        }
    }
}

// The workspace file is rewritten in place at exit: when its space cannot be
// reserved, exit says so and the file keeps what it held.
TEST(SystemFailures, AWorkspaceFileThatCannotGrowIsKept) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    {
        EditorProcess first(dir.Path());
        ASSERT_TRUE(first.Started());
        first.Send("load a.txt\nexit\n");
        first.CloseInput();
        ASSERT_EQ(first.Finish(), 0) << first.Output();
    }
    const std::string state = dir / ".editor_workspace";
    const std::string stored = ReadBack(state);
    ASSERT_NE(stored.find("a.txt"), std::string::npos) << stored;

    EditorProcess editor(dir.Path(), {.setup = preloaded(failing("fallocate", ENOSPC))});
    ASSERT_TRUE(editor.Started());
    editor.Send("close\nexit\n");  // a workspace without a.txt to store
    ASSERT_TRUE(editor.WaitFor("> 错误: write " + state + ": no space left on device\n")) << editor.Output();
    EXPECT_EQ(ReadBack(state), stored);
}

// A directory whose listing fails is reported in the system's words, with
// its path.
TEST(SystemFailures, ADirectoryThatCannotBeReadIsReported) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    EditorProcess editor(dir.Path(), {.setup = preloaded(failing("readdir", EIO))});
    ASSERT_TRUE(editor.Started());
    editor.Send("dir-tree\n");
    EXPECT_TRUE(editor.WaitFor("> 错误: readdirent " + dir.Path() + ": input/output error\n")) << editor.Output();
}

// Where the file system does not say which entries are directories, each is
// asked: the tree still opens every directory, and never follows a link.
TEST(SystemFailures, EntriesWithoutTheirTypeAreStillTold) {
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    ASSERT_TRUE(WriteFile(dir / "sub/inner.txt", "i"));
    ASSERT_TRUE(WriteFile(dir / "file.txt", "f"));
    fs::create_directory_symlink("sub", dir / "link");
    EditorProcess editor(dir.Path(), {.setup = preloaded("", true)});
    ASSERT_TRUE(editor.Started());
    editor.Send("dir-tree\n");
    const std::string tree = "> ├── sub\n"
                             "│   └── inner.txt\n"
                             "├── file.txt\n"
                             "└── link\n";
    EXPECT_TRUE(editor.WaitFor(tree)) << editor.Output();
}

}  // namespace
