/*
 * Checks the path helpers with fixed expected strings: Clean tidies a path lexically, Dir and Base
 * split it, and Join, Resolve and Anchor combine a base with a second path. CurrentDir is the only
 * helper checked against the process itself: against getcwd, and against a deeply nested
 * directory.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace {

// A leading ".." survives only in relative paths: "/../a" becomes "/a" because nothing is above
// the root, while "../../a" keeps both steps.
TEST(Path, CleansLexically) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},   {"a/./b", "a/b"},
        {"a/../b", "b"},     {"/../a", "/a"},     {"../../a", "../../a"}, {"a/b/../..", "."},
        {"/a/b/../../..", "/"}, {"./", "."},      {"a/...", "a/..."},    {"/a/.hidden", "/a/.hidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path::Clean(c.in), c.out) << c.in;
}

TEST(Path, SplitsIntoDirectoryAndName) {
    EXPECT_EQ(path::Dir("/srv/docs/a.txt"), "/srv/docs");
    EXPECT_EQ(path::Dir("/a.txt"), "/");
    EXPECT_EQ(path::Dir("a.txt"), ".");
    EXPECT_EQ(path::Base("/srv/docs/a.txt"), "a.txt");
    EXPECT_EQ(path::Base("/srv/docs/"), "docs");
    EXPECT_EQ(path::Base("/"), "/");
    EXPECT_EQ(path::Base(""), ".");
}

TEST(Path, JoinsAndMakesAbsolute) {
    EXPECT_EQ(path::Join("/base", "x/../y"), "/base/y");
    // Join keeps a second absolute path under the base, while Resolve starts over at it.
    EXPECT_EQ(path::Join("/base", "/abs"), "/base/abs");
    EXPECT_EQ(path::Join("", "a"), "a");
    EXPECT_EQ(path::Resolve("/base", "a/./b"), "/base/a/b");
    EXPECT_EQ(path::Resolve("/base", ""), "/base");
    // Resolve cleans after joining, so "../up" climbs out of /base to /up.
    EXPECT_EQ(path::Resolve("/base", "../up"), "/up");
    EXPECT_EQ(path::Resolve("/base", "/x//y/"), "/x/y");
    // As the system would read it from base: nothing cleaned away.
    EXPECT_EQ(path::Anchor("/base", "nodir/../a"), "/base/nodir/../a");
    EXPECT_EQ(path::Anchor("/base", "/x/./y/"), "/x/./y/");
    EXPECT_EQ(path::Anchor("/base", ""), "");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(path::CurrentDir().value(), path::Clean(cwd));
}

// The base directory is taken whole, however long its path.
TEST(Path, CurrentDirTakesAWorkingDirectoryOfAnyLength) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    std::string deep = scratch.Path();
    const std::string step(100, 'd');
    // Six levels of a 100-byte name add 606 bytes to the scratch path.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + step;
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    auto abs = path::CurrentDir();
    // Returning to the start before checking abs keeps a failed assertion from leaving the process
    // in the deep directory.
    ASSERT_EQ(::fchdir(start), 0);
    ::close(start);
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, deep);
}

}  // namespace
