// The bytes of a journal: every record reads back as written, a torn tail is
// dropped wherever the cut falls, a version this editor does not know is left
// alone, and a buffer rebuilt from a journal is the buffer that wrote it.
#include "workspace/journal_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

using journal::BaseKind;
using journal::Kind;

// Writes the records of every change a buffer tells, as a journal does.
class Recorder : public ChangeListener {
public:
    void Changed(const TextEditor&, const Change& change) override { bytes += journal::ChangeRecord(change); }
    std::string bytes;
};

std::string start(std::string_view path, Kind baseKind, std::string_view basePayload) {
    return journal::Header() + journal::Record(Kind::Path, path) + journal::Record(baseKind, basePayload);
}

std::string linesPayload(const std::vector<std::string>& lines) {
    std::string payload;
    journal::PutU64(payload, lines.size());
    for (const auto& line : lines) {
        journal::PutU64(payload, line.size());
        payload += line;
    }
    return payload;
}

// The changes of every kind, with texts that hold line ends, a NUL and bytes
// that are not UTF-8.
std::vector<Change> everyKind() {
    using K = Change::Kind;
    static const std::string odd("a\0b\xff\n", 5);
    return {
        {.kind = K::Append, .text = "tail\nmore"},
        {.kind = K::Insert, .line = 1, .col = 2, .text = odd},
        {.kind = K::Delete, .line = 2, .col = 1, .length = 3, .text = {}},
        {.kind = K::Replace, .line = 1, .col = 1, .length = 1, .text = "x\r\ny"},
        {.kind = K::Undo, .text = {}},
        {.kind = K::Redo, .text = {}},
        {.kind = K::Insert, .line = -5, .col = INT64_MAX, .text = {}},
    };
}

void expectSame(const journal::StoredChange& read, const Change& written) {
    EXPECT_EQ(read.kind, written.kind);
    EXPECT_EQ(read.line, written.line);
    EXPECT_EQ(read.col, written.col);
    EXPECT_EQ(read.length, written.length);
    EXPECT_EQ(read.text, written.text);
}

TEST(JournalFormat, EveryRecordReadsBackAsWritten) {
    const std::string path = "/home/me/\xe4\xb8\xad file\n.txt";
    const std::vector<std::string> lines = {"one", "", "two\r", ""};
    struct Base {
        const char* name;
        Kind kind;
        std::string payload;
    };
    const Base bases[] = {
        {"block", Kind::Block, std::string("one\r\ntwo\n\0", 10)},
        {"hashed", Kind::Hashed, journal::HashedPayload("the loaded bytes")},
        {"lines", Kind::Lines, linesPayload(lines)},
        {"no lines", Kind::Lines, linesPayload({})},
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base.name);
        std::string bytes = start(path, base.kind, base.payload);
        for (const auto& change : everyKind())
            bytes += journal::ChangeRecord(change);

        auto read = journal::Read(bytes);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->path, path);
        EXPECT_FALSE(read->torn);
        switch (base.kind) {
        case Kind::Block:
            EXPECT_EQ(read->base, BaseKind::Block);
            EXPECT_EQ(read->block, base.payload);
            break;
        case Kind::Hashed:
            EXPECT_EQ(read->base, BaseKind::Hashed);
            EXPECT_EQ(read->size, 16u);
            EXPECT_EQ(read->hash, checksum::Of("the loaded bytes"));
            break;
        default:
            EXPECT_EQ(read->base, BaseKind::Lines);
            EXPECT_EQ(read->lines, base.payload == linesPayload(lines) ? lines : std::vector<std::string>{});
            break;
        }
        ASSERT_EQ(read->changes.size(), everyKind().size());
        for (std::size_t i = 0; i < read->changes.size(); ++i)
            expectSame(read->changes[i], everyKind()[i]);
        EXPECT_EQ(journal::PathOf(bytes), path);
    }
}

// A journal cut at any byte, as a crash in the middle of a write leaves it:
// what reads back is the records before the cut, whole, and the cut record
// is gone; a cut between two records is no tear at all.
TEST(JournalFormat, ATornTailIsDroppedWhereverTheCutFalls) {
    const std::string head = start("/a.txt", Kind::Block, "text");
    std::vector<std::size_t> ends = {head.size()};
    std::string bytes = head;
    for (const auto& change : everyKind()) {
        bytes += journal::ChangeRecord(change);
        ends.push_back(bytes.size());
    }
    for (std::size_t cut = head.size(); cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto read = journal::Read(std::string_view(bytes).substr(0, cut));
        ASSERT_TRUE(read);
        std::size_t whole = 0;
        while (whole + 1 < ends.size() && ends[whole + 1] <= cut)
            ++whole;
        ASSERT_EQ(read->changes.size(), whole);
        for (std::size_t i = 0; i < whole; ++i)
            expectSame(read->changes[i], everyKind()[i]);
        EXPECT_EQ(read->torn, cut != ends[whole]);
        EXPECT_EQ(read->base, BaseKind::Block);
    }
    // Cut inside the path or the base: nothing to start from.
    for (std::size_t cut = journal::kHeaderSize; cut < head.size(); ++cut) {
        auto read = journal::Read(std::string_view(head).substr(0, cut));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->base, BaseKind::None) << "cut at " << cut;
        EXPECT_TRUE(read->torn);
        EXPECT_TRUE(read->changes.empty());
    }
}

// A record whose bytes changed after it was written (a sector the disk
// never wrote, zeros a file system left after a crash) fails its checksum:
// it and everything after it are dropped, whichever byte it is.
TEST(JournalFormat, AGarbledRecordEndsTheJournal) {
    const std::string head = start("/a.txt", Kind::Lines, linesPayload({"x"}));
    const std::string first = journal::ChangeRecord({.kind = Change::Kind::Append, .text = "kept"});
    const std::string second = journal::ChangeRecord({.kind = Change::Kind::Insert, .line = 1, .col = 1, .text = "lost"});
    const std::string third = journal::ChangeRecord({.kind = Change::Kind::Undo, .text = {}});
    const std::string whole = head + first + second + third;
    for (std::size_t at = head.size() + first.size(); at < head.size() + first.size() + second.size(); ++at) {
        std::string garbled = whole;
        garbled[at] = static_cast<char>(garbled[at] ^ 0x20);
        auto read = journal::Read(garbled);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->changes.size(), 1u) << "byte " << at;
        EXPECT_EQ(read->changes[0].text, "kept");
        EXPECT_TRUE(read->torn);
    }
    // A record cut short where the zeros of the space made ahead begin.
    auto cut = journal::Read(head + first + second.substr(0, 20) + std::string(4096, '\0'));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->changes.size(), 1u);
    EXPECT_TRUE(cut->torn);
}

// The space made ahead for records to come is zeros, and ends the journal as
// its end would: no tear.
TEST(JournalFormat, ZerosAfterTheLastRecordAreNoTear) {
    const std::string head = start("/a.txt", Kind::Block, "a");
    const std::string record = journal::ChangeRecord({.kind = Change::Kind::Append, .text = "b"});
    for (std::size_t zeros : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1} << 20}) {
        auto read = journal::Read(head + record + std::string(zeros, '\0'));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->changes.size(), 1u) << zeros;
        EXPECT_FALSE(read->torn) << zeros;
    }
}

TEST(JournalFormat, AVersionItDoesNotKnowIsLeftAlone) {
    std::string newer = start("/a.txt", Kind::Block, "text");
    newer[8] = 3;
    auto read = journal::Read(newer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "journal version 3");
    EXPECT_EQ(journal::PathOf(newer), "");

    for (std::string_view other : {std::string_view("LINEDJN"), std::string_view("something else entirely")}) {
        auto notOne = journal::Read(other);
        ASSERT_FALSE(notOne);
        EXPECT_EQ(notOne.error().message, "not a journal");
    }
}

// A buffer rebuilt from its base and the changes it told is line for line the
// buffer that told them, through edits across lines, undo and redo.
TEST(JournalFormat, ARebuiltBufferIsTheOneThatWroteTheJournal) {
    const std::string loaded = "alpha\r\nbeta\n\xe4\xb8\xad\xe6\x96\x87 text\nlast";
    TextEditor live("/a.txt", std::make_shared<const std::string>(loaded), false);
    Recorder recorder;
    live.Listen(&recorder);
    ASSERT_TRUE(live.Insert(1, 3, "X\nY"));
    ASSERT_TRUE(live.Replace(3, 2, 2, "\xe2\x80\x94\n\n"));
    live.Append("");
    ASSERT_TRUE(live.Delete(1, 1, 2));
    ASSERT_TRUE(live.Undo());
    ASSERT_TRUE(live.Undo());
    ASSERT_TRUE(live.Redo());
    live.Append("end\r");
    ASSERT_FALSE(live.Delete(99, 1, 1));  // a failed change is never told

    auto read = journal::Read(start("/a.txt", Kind::Block, loaded) + recorder.bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->changes.size(), 8u);
    auto rebuilt = journal::Rebuild(*read);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ((*rebuilt)->Lines(), live.Lines());
    EXPECT_EQ((*rebuilt)->Text(), live.Text());
}

// The lines of a buffer kept as lines, not as the text a save writes: a
// last line that is empty and a CR that ends a line would not survive being
// written out and cut into lines again, and the changes after them meet the
// lines they met.
TEST(JournalFormat, ALinesBaseKeepsWhatATextWouldLose) {
    const std::vector<std::string> lines = {"one\r", "two", ""};
    TextEditor live("/a.txt", lines, true);
    Recorder recorder;
    live.Listen(&recorder);
    ASSERT_TRUE(live.Insert(3, 1, "three"));
    ASSERT_TRUE(live.Delete(1, 4, 1));

    auto read = journal::Read(start("/a.txt", Kind::Lines, linesPayload(lines)) + recorder.bytes);
    ASSERT_TRUE(read);
    auto rebuilt = journal::Rebuild(*read);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ((*rebuilt)->Lines(), (std::vector<std::string>{"one", "two", "three"}));
}

// A large file's journal relies on the file: it rebuilds only while the file
// holds the bytes it was loaded from.
TEST(JournalFormat, AHashedBaseRebuildsOnlyFromTheSameBytes) {
    ScratchDir dir;
    const std::string file = dir / "big.txt";
    const std::string loaded = "first\nsecond\n";
    const std::string changes = journal::ChangeRecord({.kind = Change::Kind::Append, .text = "third"});
    const std::string bytes = start(file, Kind::Hashed, journal::HashedPayload(loaded)) + changes;
    auto read = journal::Read(bytes);
    ASSERT_TRUE(read);

    ASSERT_TRUE(WriteFile(file, loaded));
    auto rebuilt = journal::Rebuild(*read);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ((*rebuilt)->Text(), "first\nsecond\nthird");

    for (std::string changed : {"first\nsecond\n\n", "First\nsecond\n", ""}) {
        ASSERT_TRUE(WriteFile(file, changed));
        EXPECT_FALSE(journal::Rebuild(*read)) << changed;
    }
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_FALSE(journal::Rebuild(*read));
}

// A change the rebuilt buffer refuses (a journal that does not belong to its
// base) fails the rebuild rather than giving a text that never was.
TEST(JournalFormat, AChangeThatCannotBeMadeAgainFailsTheRebuild) {
    const std::string bytes = start("/a.txt", Kind::Block, "short") +
                              journal::ChangeRecord({.kind = Change::Kind::Delete, .line = 1, .col = 3, .length = 9, .text = {}});
    auto read = journal::Read(bytes);
    ASSERT_TRUE(read);
    auto rebuilt = journal::Rebuild(*read);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message, "/a.txt: change 1: 删除长度超出行尾");
}

}  // namespace
