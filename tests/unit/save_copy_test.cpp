// An in-place save keeps its whole text in the folder its caller names
// before the file is touched, locked while the save runs, and removes it
// when the save is over; one that cannot keep it there leaves the file alone.
#include "store/file_save.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "store/save_copy.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

// What the copy folder held at one moment of a save.
struct Seen {
    std::vector<std::string> names;
    bool locked = false;  // the first of them, by someone else
    std::string text;     // the text kept in the first of them
};

Seen look(const ScratchDir& folder) {
    Seen seen;
    seen.names = folder.Names();
    if (seen.names.empty())
        return seen;
    const std::string copy = folder / seen.names.front();
    fileio::UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    seen.locked = ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0;
    auto contents = fileio::ReadSaveCopy(ReadBack(copy));
    seen.text = contents ? contents->path + "|" + contents->text : "<not a copy>";
    return seen;
}

TEST(SaveCopy, TheTextIsKeptElsewhereWhileTheFileIsWrittenInPlace) {
    ScratchDir dir;
    ScratchDir folder;
    const std::string file = dir / "linked.txt";
    ASSERT_TRUE(WriteFile(file, "old text"));
    ASSERT_EQ(::link(file.c_str(), (dir / "other").c_str()), 0);

    // Looked at each time the save asks for the text; the last time, it is
    // writing the file itself.
    std::vector<Seen> seen;
    auto content = [&](const fileio::Sink& write) {
        seen.push_back(look(folder));
        write("new ");
        write("text");
    };
    const fileio::SaveHelp help{.copyFolder = [&]() -> Result<std::string> { return folder.Path(); }};
    auto saved = fileio::ReplaceFile(file, content, 0644, help);
    ASSERT_TRUE(saved) << saved.error().message;

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().names, std::vector<std::string>{});
    EXPECT_EQ(seen.back().names.size(), 1u);
    EXPECT_TRUE(seen.back().names.front().ends_with(".copy"));
    EXPECT_TRUE(seen.back().locked);
    EXPECT_EQ(seen.back().text, file + "|new text");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{});
    EXPECT_EQ(ReadBack(dir / "other"), "new text");
}

// What a copy notes of the file before the save, and the step noted last,
// come back as written; a copy cut anywhere before its text is no copy.
TEST(SaveCopy, NotesTheFileBeforeAndTheStepUnderWay) {
    ScratchDir folder;
    const fileio::FileBefore before{.target = "/real/a.txt",
                                    .device = 7,
                                    .inode = 1234567,
                                    .size = 11,
                                    .modified = {1700000000, 5},
                                    .changed = {1700000001, 6},
                                    .permissions = 04755,
                                    .blockHashes = {0x0123456789abcdefULL}};
    fileio::GatheringWriter writer;
    auto copy = fileio::SaveCopy::Make(folder.Path(), "/shown/a.txt", fileio::WholeOf("new text"), writer, &before);
    ASSERT_TRUE(copy) << copy.error().message;
    fileio::NoteStep(copy->Steps(), fileio::BlockStep(0), "old content");
    // More old bytes than the copy has room for are not noted.
    fileio::NoteStep(copy->Steps(), fileio::BlockStep(1), "old content and more");
    ASSERT_EQ(folder.Names().size(), 1u);
    const std::string bytes = ReadBack(folder / folder.Names().front());

    auto read = fileio::ReadSaveCopy(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->path, "/shown/a.txt");
    EXPECT_EQ(read->text, "new text");
    ASSERT_TRUE(read->before);
    EXPECT_EQ(read->before->target, "/real/a.txt");
    EXPECT_EQ(read->before->device, 7u);
    EXPECT_EQ(read->before->inode, 1234567u);
    EXPECT_EQ(read->before->size, 11u);
    EXPECT_EQ(read->before->modified.tv_sec, 1700000000);
    EXPECT_EQ(read->before->changed.tv_nsec, 6);
    EXPECT_EQ(read->before->permissions, 04755u);
    EXPECT_EQ(read->before->blockHashes, std::vector<std::uint64_t>{0x0123456789abcdefULL});
    EXPECT_EQ(read->step, fileio::BlockStep(0));
    EXPECT_EQ(read->stepOld, "old content");
    for (std::size_t cut = 0; cut < bytes.size() - read->text.size(); ++cut)
        EXPECT_FALSE(fileio::ReadSaveCopy(bytes.substr(0, cut))) << "cut at " << cut;

    // Once forgotten, the copy says nothing of the file before.
    copy->Forget();
    read = fileio::ReadSaveCopy(ReadBack(folder / folder.Names().front()));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->before);
    EXPECT_EQ(read->text, "new text");
}

// Nowhere to keep the text: the save fails with the reason, naming the
// folder, and the file keeps its old text.
TEST(SaveCopy, ASaveThatCannotKeepItsTextLeavesTheFileAlone) {
    ScratchDir dir;
    const std::string file = dir / "linked.txt";
    ASSERT_TRUE(WriteFile(file, "old text"));
    ASSERT_EQ(::link(file.c_str(), (dir / "other").c_str()), 0);
    ASSERT_TRUE(WriteFile(dir / "plain", "a file, not a folder"));
    struct Case {
        const char* name;
        std::function<Result<std::string>()> copyFolder;
        std::string error;
    } cases[] = {
        {"no folder", [] { return Result<std::string>(Fail("no state folder")); }, "no state folder"},
        {"a file where the folder should be", [&] { return Result<std::string>(dir / "plain"); },
         "open " + (dir / "plain") + ": not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = fileio::ReplaceFile(file, [](const fileio::Sink& write) { write("new text"); }, 0644,
                                         {.copyFolder = c.copyFolder});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.error);
        EXPECT_EQ(ReadBack(file), "old text");
    }
}

}  // namespace
