/*
 * Tests the directory tree renderer, which lists what lies below a directory as lines with
 * box-drawing branches: directories come before files, and names are ordered by their lower-cased
 * UTF-8 bytes, with ties broken by their own bytes. Each test lays out files in a fresh
 * ScratchDir, renders them with Tree(base, path, stop) and compares the whole string, or the
 * error's kind and message. detail::formatEntry and detail::readEntries are also called directly,
 * to pin down the error line of an unlistable directory and the error for a missing one. Links,
 * stop checks, an unreadable directory seen by an unprivileged child, and a nesting 100 levels
 * deep are each covered.
 */
#include "fs/dir_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/directory.h"
#include "base/output.h"
#include "base/path.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE in a void helper returns only from the helper, so the test goes on and fails later
// on a mismatched tree instead.
void makeDir(const std::string& dir) {
    ASSERT_TRUE(fileio::MakeDirs(dir)) << dir;
}

void makeFile(const std::string& file) {
    ASSERT_TRUE(WriteFile(file, "x")) << file;
}

// Lays out the project directory of the documented example below root.
void makeProject(const std::string& root) {
    makeDir(path::Join(root, "docs"));
    makeFile(path::Join(root, "docs/readme.md"));
    // MakeDirs makes src on the way to src/lib, and lib stays empty, so it renders as a line with
    // nothing below it.
    makeDir(path::Join(root, "src/lib"));
    makeFile(path::Join(root, "src/main.txt"));
    makeFile(path::Join(root, "src/Util.txt"));
    for (const char* name : {".hidden", "_notes.txt", "A.txt", "b.txt"})
        makeFile(path::Join(root, name));
}

// No line for the root itself and no final newline; the children of a directory that is not last
// are indented by "│   ".
const char* const kProjectTree =
    "├── docs\n"
    "│   └── readme.md\n"
    "├── src\n"
    "│   ├── lib\n"
    "│   ├── main.txt\n"
    "│   └── Util.txt\n"
    "├── .hidden\n"
    "├── _notes.txt\n"
    "├── A.txt\n"
    "└── b.txt";

TEST(DirTree, RendersTheDocumentedProjectExactly) {
    ScratchDir scratch;
    const std::string project = scratch / "project";
    makeProject(project);

    auto tree = Tree("/", project);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, kProjectTree);
}

TEST(DirTree, SmallDirectories) {
    // Worked ordering: "Z" sorts as "z", after "`" (0x60) and "a"; "éa" and "Éclair" share C3 A9
    // once lower-cased, then 'a' (0x61) beats 'c' (0x63); "ΣΑ" (CE A3…) and "σα" (CF 83…) are
    // equal once lower-cased, so their own bytes decide.
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        std::vector<std::string> files;
        std::string want;
    } cases[] = {
        {"empty", {}, {}, ""},
        {"one file", {}, {"x"}, "└── x"},
        {"directories first, then case-blind names", {"zz"}, {"B.txt", "a.txt"},
         "├── zz\n├── a.txt\n└── B.txt"},
        // Full stop and digits, then the six marks between 'Z' and 'a', then letters.
        {"punctuation between the cases", {}, {"a", "_", "[", "`", "9", ".x", "Z"},
         "├── .x\n├── 9\n├── [\n├── _\n├── `\n├── a\n└── Z"},
        // Lower-casing is Unicode's, and the comparison is by UTF-8 bytes.
        {"non-ASCII names", {}, {"Éclair", "zebra", "éa", "Ω", "ä"},
         "├── zebra\n├── ä\n├── éa\n├── Éclair\n└── Ω"},
        // Names that lower-case alike go by their own bytes: upper case first.
        {"names equal once lower-cased", {"docs", "Docs", "DOCS"}, {"readme", "README", "ReadMe", "ΣΑ", "σα"},
         "├── DOCS\n├── Docs\n├── docs\n├── README\n├── ReadMe\n├── readme\n├── ΣΑ\n└── σα"},
        {"empty subdirectory is its own line only", {"d", "d/e"}, {},
         "└── d\n    └── e"},
        {"continuation of a last entry is four blanks", {"a", "b/c/d"}, {"b/c/f", "b/g"},
         "├── a\n└── b\n    ├── c\n    │   ├── d\n    │   └── f\n    └── g"},
    };
    // Each case gets its own scratch directory, so no entries leak between cases; the empty case
    // renders as "" with no newline.
    for (const auto& c : cases) {
        ScratchDir scratch;
        for (const auto& dir : c.dirs)
            makeDir(scratch / dir);
        for (const auto& file : c.files)
            makeFile(scratch / file);
        auto tree = Tree("/", scratch.Path());
        ASSERT_TRUE(tree) << c.name << ": " << tree.error().message;
        EXPECT_EQ(*tree, c.want) << c.name;
    }
}

// "alias" points to a directory yet sorts after "real" among the files, so a link counts as a leaf
// even for ordering and is never descended into.
TEST(DirTree, LinksAreLeaves) {
    ScratchDir scratch;
    makeDir(scratch / "real");
    makeFile(scratch / "real/inside");
    ASSERT_EQ(::symlink((scratch / "real").c_str(), (scratch / "alias").c_str()), 0);
    // A link to the directory itself would loop if followed.
    ASSERT_EQ(::symlink(".", (scratch / "self").c_str()), 0);
    // A link to nothing renders like any other leaf instead of failing the walk.
    ASSERT_EQ(::symlink("nowhere", (scratch / "dangling").c_str()), 0);

    auto tree = Tree("/", scratch.Path());
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, "├── real\n│   └── inside\n├── alias\n├── dangling\n└── self");
}

// Answers go on until it has been asked allowed times, then stop with error.
StopCheck stopAfter(int allowed, Error error) {
    // asked is captured by value in a mutable lambda, so each check made here counts from zero;
    // with allowed 2, calls one and two pass and call three fails.
    return [asked = 0, allowed, error]() mutable -> Status {
        if (++asked > allowed)
            return Fail(error);
        return {};
    };
}

// A stop asked for at any point of the walk, even deep below, ends it with
// the error the stop gave, whichever it is.
TEST(DirTree, AStopAskedForEndsTheWalk) {
    ScratchDir scratch;
    makeDir(scratch / "a/b/c");
    makeFile(scratch / "a/b/c/leaf");
    makeFile(scratch / "z");
    for (const auto& error : {InterruptedError(), TerminatedError()}) {
        // The layout holds five entries (a, b, c, leaf, z), and every allowed from 0 to 4 must
        // still fail, so the walk has to ask at least five times.
        for (int allowed = 0; allowed < 5; ++allowed) {
            auto tree = Tree("/", scratch.Path(), stopAfter(allowed, error));
            // The message is built only when the assertion fails, and then tree holds a value, so
            // *tree is readable there.
            ASSERT_FALSE(tree) << "stopped after " << allowed << " entries: " << *tree;
            EXPECT_EQ(tree.error().kind, error.kind);
        }
    }
    // 100 is more checks than this layout needs, so the walk completes and gives the same tree as
    // an unstopped one.
    auto whole = Tree("/", scratch.Path(), stopAfter(100, InterruptedError()));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "├── a\n│   └── b\n│       └── c\n│           └── leaf\n└── z");
}

TEST(DirTree, LinkGivenAsThePathIsFollowed) {
    ScratchDir scratch;
    makeDir(scratch / "real");
    makeFile(scratch / "real/inside");
    ASSERT_EQ(::symlink((scratch / "real").c_str(), (scratch / "alias").c_str()), 0);

    // Unlike a link met inside the walk, a link given as the path is followed, so its target's
    // contents are listed.
    auto tree = Tree("/", scratch / "alias");
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, "└── inside");
}

TEST(DirTree, RelativePathAndItsMessages) {
    ScratchDir scratch;
    makeDir(scratch / "sub/inner");
    makeFile(scratch / "sub/inner/leaf");
    makeFile(scratch / "plain.txt");
    // Relative paths are read against the base directory given, whatever the
    // process's current directory is.
    auto tree = Tree(scratch.Path(), "sub");
    auto file = Tree(scratch.Path(), "./plain.txt");
    auto missing = Tree(scratch.Path(), "nothing/here");
    auto dot = Tree(scratch.Path(), "");

    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, "└── inner\n    └── leaf");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "./plain.txt 不是目录");
    ASSERT_FALSE(missing);
    // This message names the path joined to the base, while the not-a-directory message keeps the
    // path as given.
    EXPECT_EQ(missing.error().message,
              "stat " + (scratch / "nothing/here") + ": no such file or directory");
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(dot) << dot.error().message;
    EXPECT_EQ(*dot, "├── sub\n│   └── inner\n│       └── leaf\n└── plain.txt");
}

// formatEntry is given a directory entry whose listing fails because the
// directory is not there: the error line follows it, always with "├── ".
TEST(DirTree, UnlistableDirectoryGetsOneErrorLine) {
    ScratchDir scratch;
    const std::string gone = scratch / "gone";
    const std::string reason = "<error: open " + gone + ": no such file or directory>";
    struct Case {
        std::string prefix;
        bool last;
        std::string want;
    } cases[] = {
        {"", false, "├── gone\n│   ├── " + reason},
        {"", true, "└── gone\n    ├── " + reason},
        {"│       ", false, "│       ├── gone\n│       │   ├── " + reason},
    };
    for (const auto& c : cases) {
        // formatEntry takes the prefix by reference and extends it for children; it must put it
        // back, which the second check confirms.
        std::string prefix = c.prefix;
        std::string out;
        detail::formatEntry({"gone", true}, scratch.Path(), prefix, c.last, out);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(prefix, c.prefix) << "prefix restored";
    }
}

// The example project with src/lib unreadable: rendered by an unprivileged
// child process, since root reads every directory regardless of its mode.
TEST(DirTree, UnreadableSubdirectoryInTheMiddle) {
    ScratchDir scratch;
    const std::string project = scratch / "project";
    makeProject(project);
    makeFile(project + "/src/lib/secret");
    // The child runs as an ordinary user, which needs to read and enter every directory on the way
    // down.
    for (const auto& dir : {scratch.Path(), project, project + "/docs", project + "/src"})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Mode 0 leaves src/lib unlistable for anyone but root.
    ASSERT_EQ(::chmod((project + "/src/lib").c_str(), 0), 0);

    auto [output, status] = RunInChild([&](int report) {
        // Exit code 2 marks a failure to drop root, so the child never renders with root's reach.
        if (::geteuid() == 0 && !BecomeNobody())
            return 2;
        if (::access(project.c_str(), R_OK | X_OK) != 0)
            return 3;  // the scratch area is out of reach of an ordinary user
        auto tree = Tree("/", project);
        fileio::WriteAll(report, tree ? *tree : "failed: " + tree.error().message);
        return 0;
    });
    ASSERT_NE(status, -1) << output;
    ::chmod((project + "/src/lib").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "scratch directory not reachable without privileges";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Only lib gets an error line, in place of secret, and the walk goes on to main.txt.
    EXPECT_EQ(output,
              "├── docs\n"
              "│   └── readme.md\n"
              "├── src\n"
              "│   ├── lib\n"
              "│   │   ├── <error: open " + project + "/src/lib: permission denied>\n"
              "│   ├── main.txt\n"
              "│   └── Util.txt\n"
              "├── .hidden\n"
              "├── _notes.txt\n"
              "├── A.txt\n"
              "└── b.txt");
}

TEST(DirTree, DeepNestingHasNoLimit) {
    ScratchDir scratch;
    constexpr int depth = 100;
    std::string dir = scratch.Path();
    std::string want;
    std::string prefix;
    for (int level = 0; level < depth; ++level) {
        dir += "/d";
        if (!want.empty())
            want += '\n';
        // Each level adds four blanks, since every d is the last entry of its parent; at level 2
        // the line is eight blanks then "└── d".
        want += prefix + "└── d";
        prefix += "    ";
    }
    makeDir(dir);
    makeFile(dir + "/end");
    // The file sits below the hundredth d, behind 400 blanks.
    want += "\n" + prefix + "└── end";

    auto tree = Tree("/", scratch.Path());
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, want);
}

TEST(DirTree, ReadEntriesFailsOnAMissingDirectory) {
    ScratchDir scratch;
    // The missing directory has to come back as a NotFound error, not as an empty listing.
    auto entries = detail::readEntries(scratch / "missing");
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind, ErrorKind::NotFound);
}

}  // namespace
