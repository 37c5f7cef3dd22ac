// The record of recovery files in the state folder: what it keeps of each
// entry, what marking it named does, and what it makes of a record an older
// editor wrote or a damaged one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "base/file_read.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"
#include "workspace/recovery_record.h"

namespace {

struct Seen {
    std::string recoveryFile;
    std::string notice;
    std::string file;
    bool named;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << seen.recoveryFile << "|" << seen.notice << "|" << seen.file << "|" << seen.named << "}";
}

class RecoveryRecordTest : public ::testing::Test {
protected:
    std::vector<Seen> entries() const {
        auto read = ReadRecoveryRecord(folder_);
        if (!read)
            return {{"<" + read.error().message + ">", "", "", false}};
        std::vector<Seen> seen;
        for (const auto& entry : *read)
            seen.push_back({entry.recoveryFile, entry.notice, entry.file, entry.named});
        return seen;
    }

    ScratchDir dir_;
    StateFolder folder_{dir_ / "state"};
    std::string record_ = dir_ / "state/recovery-files";
};

// Each entry keeps its file; named, a recovery file stays (named) and a
// notice goes; one whose recovery file is gone goes at the next change; one
// recorded again is not named, and last.
TEST_F(RecoveryRecordTest, EntriesAreNamedOnceAndLeaveWhenGone) {
    const std::string kept = dir_ / "a.txt.save";
    const std::string later = dir_ / "b.txt.save";
    ASSERT_TRUE(WriteFile(kept, "a"));
    ASSERT_TRUE(WriteFile(later, "b"));
    ASSERT_TRUE(RecordRecoveryFile(folder_, kept, dir_ / "a.txt"));
    ASSERT_TRUE(RecordNotice(folder_, "无法重建未保存的修改: " + (dir_ / "c.txt"), dir_ / "c.txt"));
    ASSERT_TRUE(RecordRecoveryFile(folder_, later, dir_ / "b.txt"));
    auto recorded = ReadRecoveryRecord(folder_);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->size(), 3u);
    EXPECT_GT((*recorded)[0].recordedAt, 0);
    EXPECT_EQ((*recorded)[1].Line(), "无法重建未保存的修改: " + (dir_ / "c.txt"));
    EXPECT_EQ((*recorded)[2].Line(), "发现恢复文件: " + later);

    ASSERT_TRUE(MarkNamed(folder_, {(*recorded)[0], (*recorded)[1]}));
    EXPECT_EQ(entries(), (std::vector<Seen>{{kept, "", dir_ / "a.txt", true}, {later, "", dir_ / "b.txt", false}}));

    ASSERT_EQ(::unlink(later.c_str()), 0);
    ASSERT_TRUE(RecordRecoveryFile(folder_, kept, dir_ / "a.txt"));
    EXPECT_EQ(entries(), (std::vector<Seen>{{later, "", dir_ / "b.txt", false}, {kept, "", dir_ / "a.txt", false}}));
    ASSERT_TRUE(MarkNamed(folder_, {}));
    EXPECT_EQ(entries(), (std::vector<Seen>{{kept, "", dir_ / "a.txt", false}}));
}

// A record an older editor wrote (each recovery file's path, ended by a NUL
// byte) is read with the file each belongs to where its name tells it, and
// kept in the new form once changed; what cannot be read whole of a damaged
// one (a cut last entry, a length past its end, another form) is passed over.
TEST_F(RecoveryRecordTest, AnOlderOrDamagedRecordIsReadAsFarAsItCanBe) {
    ASSERT_TRUE(folder_.Make());
    const std::string recovered = dir_ / "state/recovered/x.txt.save";
    const std::string beside = dir_ / "a.txt.save.2";
    const std::string other = dir_ / "b.txt.save";
    ASSERT_TRUE(WriteFile(beside, "a"));
    ASSERT_TRUE(WriteFile(other, "b"));
    const std::string good = "2;nr;1700000000;" + std::to_string(other.size()) + ";" + other + dir_ / "b.txt";
    const std::string bytes = beside + '\0' + recovered + '\0' + dir_ / "notes" + '\0' + "2;nr;1;999;x" + '\0' +
                              "3;yr;1;1;xy" + '\0' + good + '\0' + dir_ / "cut.txt.save";
    ASSERT_TRUE(WriteFile(record_, bytes));
    EXPECT_EQ(entries(), (std::vector<Seen>{{beside, "", dir_ / "a.txt", false},
                                            {recovered, "", "", false},
                                            {dir_ / "notes", "", "", false},
                                            {other, "", dir_ / "b.txt", false}}));

    // Those not on disk go; the others stay, in the new form.
    ASSERT_TRUE(MarkNamed(folder_, {RecoveryEntry{.recoveryFile = other}}));
    EXPECT_EQ(entries(), (std::vector<Seen>{{beside, "", dir_ / "a.txt", false}, {other, "", dir_ / "b.txt", true}}));
    auto after = fileio::ReadFile(record_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->starts_with("2;nr;0;")) << *after;
}

}  // namespace
