// A loaded file's bytes never change, whatever another program does to the
// file: its writes and cuts wait until the bytes are the editor's own (a copy
// in the copy folder, or in memory without one), and what renames or removes
// it needs no copy at all. The other program is a child process of the test.
#include "store/loaded_file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/memory_left.h"
#include "tests/support/child_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

using Kept = fileio::LoadedFile::Kept;

// Lines enough for a few pieces of every reading size.
std::string someLines() {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{3} << 20); ++i)
        text += fmt::format("line {} of a file another program will change\n", i);
    return text;
}

std::string readAll(const fileio::LoadedFile& loaded) {
    std::string read;
    auto reader = loaded.Reader();
    for (;;) {
        auto piece = reader();
        if (!piece || piece->empty())
            return read;
        read.append(*piece);
    }
}

// Runs change in another process, which waits (in an open for writing, or a
// truncate) until this one has let its lease go.
void byAnotherProgram(const std::function<void()>& change) {
    const pid_t child = StartChild([&] {
        change();
        return 0;
    });
    ASSERT_EQ(WaitForChild(child), 0);
}

struct Change {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool copies;  // whether the bytes must be made the editor's own first
};

const Change kChanges[] = {
    {"rewritten", [](const std::string& path) { (void)WriteFile(path, "new text\n"); }, true},
    {"cut short", [](const std::string& path) { (void)::truncate(path.c_str(), 10); }, true},
    {"appended to",
     [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "more\n", 5);
         ::close(fd);
     },
     true},
    {"deleted", [](const std::string& path) { (void)::unlink(path.c_str()); }, false},
    {"replaced",
     [](const std::string& path) {
         (void)WriteFile(path + ".new", "new text\n");
         (void)::rename((path + ".new").c_str(), path.c_str());
     },
     false},
};

class LoadedFileTest : public testing::Test {
protected:
    fileio::LoadOptions mapped(bool withCopyFolder) const {
        fileio::LoadOptions options{.mapFrom = 1};
        if (withCopyFolder)
            options.copyDir = copies_;
        return options;
    }

    std::vector<std::string> copiesLeft() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(copies_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    ScratchDir dir_;
    std::string file_ = dir_ / "f.txt";
    std::string copies_ = dir_ / "copies";
    std::string text_ = someLines();

    void SetUp() override {
        ASSERT_TRUE(WriteFile(file_, text_));
        ASSERT_EQ(::mkdir(copies_.c_str(), 0700), 0);
    }
};

// Below the size that is mapped, a file is read into memory; from it on, it
// is mapped under a lease. Either way the bytes, and the bytes a scan reads,
// are the file's.
TEST_F(LoadedFileTest, ALargeFileIsMappedUnderALease) {
    for (auto [mapFrom, kept] : {std::pair{text_.size() + 1, Kept::InMemory}, std::pair{text_.size(), Kept::Leased}}) {
        auto loaded = fileio::LoadFile(file_, {.mapFrom = mapFrom});
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ((*loaded)->How(), kept);
        EXPECT_TRUE((*loaded)->Bytes() == text_);
        EXPECT_TRUE(readAll(**loaded) == text_);
    }
}

// Whatever another program does, the bytes stay; a change that writes the
// file waits until they are copied (into the copy folder, or into memory
// without one), and one that only renames or removes it needs no copy. The
// change has happened once the other program is done.
TEST_F(LoadedFileTest, AnotherProgramsChangeWaitsUntilTheBytesAreCopied) {
    for (bool withCopyFolder : {true, false}) {
        for (const auto& change : kChanges) {
            SCOPED_TRACE(fmt::format("{}, {}", change.name, withCopyFolder ? "a copy folder" : "none"));
            ASSERT_TRUE(WriteFile(file_, text_));
            auto loaded = fileio::LoadFile(file_, mapped(withCopyFolder));
            ASSERT_TRUE(loaded) << loaded.error().message;
            ASSERT_EQ((*loaded)->How(), Kept::Leased);

            byAnotherProgram([&] { change.make(file_); });
            EXPECT_NE(ReadBack(file_), text_) << "the other program's change did not happen";
            EXPECT_TRUE((*loaded)->Bytes() == text_);
            EXPECT_TRUE(readAll(**loaded) == text_);
            const Kept kept = !change.copies ? Kept::Leased : withCopyFolder ? Kept::Copied : Kept::InMemory;
            EXPECT_EQ((*loaded)->How(), kept);
            // A copy has no name: nothing is left behind in the folder.
            EXPECT_EQ(copiesLeft(), std::vector<std::string>{});
        }
    }
}

// A scan under way when another program writes the file goes on from the
// copy: the pieces after the change are the bytes loaded too.
TEST_F(LoadedFileTest, AScanGoesOnFromTheCopy) {
    for (bool withCopyFolder : {true, false}) {
        SCOPED_TRACE(withCopyFolder ? "a copy folder" : "none");
        ASSERT_TRUE(WriteFile(file_, text_));
        auto loaded = fileio::LoadFile(file_, mapped(withCopyFolder));
        ASSERT_TRUE(loaded) << loaded.error().message;
        auto reader = (*loaded)->Reader();
        auto first = reader();
        ASSERT_TRUE(first && !first->empty());
        std::string read(*first);
        byAnotherProgram([&] { (void)WriteFile(file_, std::string(text_.size(), 'x')); });
        ASSERT_NE((*loaded)->How(), Kept::Leased);
        for (;;) {
            auto piece = reader();
            ASSERT_TRUE(piece) << piece.error().message;
            if (piece->empty())
                break;
            read.append(*piece);
        }
        EXPECT_TRUE(read == text_);
    }
}

// Where no lease can be had (the file is open for writing elsewhere), the
// file is copied first, and what that writer writes next never shows.
TEST_F(LoadedFileTest, WithoutALeaseTheFileIsCopiedFirst) {
    for (bool withCopyFolder : {true, false}) {
        SCOPED_TRACE(withCopyFolder ? "a copy folder" : "none");
        ASSERT_TRUE(WriteFile(file_, text_));
        const int writer = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        auto loaded = fileio::LoadFile(file_, mapped(withCopyFolder));
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ((*loaded)->How(), withCopyFolder ? Kept::Copied : Kept::InMemory);
        ASSERT_EQ(::pwrite(writer, "XXXX", 4, 0), 4);
        ASSERT_EQ(::ftruncate(writer, 100), 0);
        ::close(writer);
        EXPECT_TRUE((*loaded)->Bytes() == text_);
        EXPECT_TRUE(readAll(**loaded) == text_);
        EXPECT_EQ(copiesLeft(), std::vector<std::string>{});
    }
}

// A copy kept at a name holds the bytes and is locked for as long as the
// loaded file lives; a leased file is copied for it, after which another
// program's write needs no copy and waits for nothing.
TEST_F(LoadedFileTest, ACopyKeptAtANameHoldsTheBytes) {
    struct Case {
        const char* name;
        fileio::LoadOptions options;
    } cases[] = {{"mapped", mapped(true)}, {"in memory", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = copies_ + "/" + c.name;
        auto loaded = fileio::LoadFile(file_, c.options);
        ASSERT_TRUE(loaded) << loaded.error().message;
        ASSERT_TRUE((*loaded)->KeepCopyAt(kept));
        EXPECT_EQ(ReadBack(kept), text_);
        if ((*loaded)->How() != Kept::InMemory) {
            EXPECT_EQ((*loaded)->How(), Kept::Copied);
        }
        const int other = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the copy is not locked";
        ::close(other);

        byAnotherProgram([&] { (void)WriteFile(file_, "new text\n"); });
        EXPECT_TRUE((*loaded)->Bytes() == text_);
        ASSERT_TRUE(WriteFile(file_, text_));
    }
}

// A stop asked for while a file is copied ends the load with its error.
TEST_F(LoadedFileTest, AStopEndsTheCopy) {
    const int writer = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto options = mapped(true);
    options.checkStop = [] { return Status(Fail(InterruptedError())); };
    auto loaded = fileio::LoadFile(file_, options);
    ::close(writer);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, InterruptedError().kind);
    EXPECT_EQ(copiesLeft(), std::vector<std::string>{});
}

// --- The memory left ---

// A control group's room: its limit less what is in use, its page cache
// counted as free; no limit, or files that cannot be read, set no bound.
TEST(MemoryLeft, AGroupLeavesItsLimitLessWhatIsInUse) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
        std::uint64_t room;
    } cases[] = {
        {"v1",
         {{"memory.limit_in_bytes", "1000000\n"},
          {"memory.usage_in_bytes", "700000\n"},
          {"memory.stat", "cache 5\ninactive_file 1\ntotal_inactive_file 100000\ntotal_active_file 50000\n"}},
         450000},
        {"v1 without a limit",
         {{"memory.limit_in_bytes", "9223372036854771712\n"}, {"memory.usage_in_bytes", "700000\n"}},
         memory::kUnlimited},
        {"v1 over its limit", {{"memory.limit_in_bytes", "1000\n"}, {"memory.usage_in_bytes", "5000\n"}}, 0},
        {"v2",
         {{"memory.max", "1000000\n"},
          {"memory.current", "700000\n"},
          {"memory.stat", "anon 500000\ninactive_file 100000\nactive_file 50000\n"}},
         450000},
        {"v2 without a limit", {{"memory.max", "max\n"}, {"memory.current", "700000\n"}}, memory::kUnlimited},
        {"no group's files", {}, memory::kUnlimited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const auto& [name, text] : c.files)
            ASSERT_TRUE(WriteFile(dir / name, text));
        EXPECT_EQ(memory::GroupRoom(dir.Path()), c.room);
    }
}

// What must fit: the memory to fill, and the address space of a mapping.
TEST(MemoryLeft, ALoadFitsOnlyInTheRoomLeft) {
    const memory::Room room{.resident = 100, .addressSpace = 1000};
    EXPECT_TRUE(memory::Fits(room, 100, 900));
    EXPECT_FALSE(memory::Fits(room, 101, 0));
    EXPECT_FALSE(memory::Fits(room, 50, 951));
    EXPECT_FALSE(memory::Fits(room, 1, memory::kUnlimited));
    EXPECT_TRUE(memory::Fits({}, 1 << 30, 1ull << 40));
}

}  // namespace
