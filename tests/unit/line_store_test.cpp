#include "editor/line_store.h"
#include "editor/line_text.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Bytes that make and break characters: whole ones, their parts on their
// own (so that an edit can complete or split one), and bytes that are never
// valid UTF-8 (an overlong form, a surrogate, a stray continuation byte).
const char* const kAtoms[] = {
    "a", "b", " ", "\r", "中", "😀", "é", "\xE4", "\xB8", "\xAD", "\xB8\xAD", "\xF0\x9F", "\x98\x80",
    "\xC3", "\xA9", "\xC0\x80", "\xED\xA0\x80", "\xFF", "\x80\x80\x80\x80",
};

class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}

    std::int64_t Pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }

    std::string Bytes(std::int64_t maxAtoms) {
        std::string text;
        for (auto n = Pick(0, maxAtoms); n > 0; --n)
            text += kAtoms[Pick(0, std::size(kAtoms) - 1)];
        return text;
    }

private:
    std::mt19937 engine_;
};

void ExpectSameText(const LineText& text, const std::string& model, std::size_t longLine, Random& random,
                    const std::string& label) {
    auto checked = text.CheckInvariants(longLine);
    ASSERT_TRUE(checked) << label << ": " << checked.error().message;
    ASSERT_EQ(text.Copy(), model) << label;
    ASSERT_EQ(text.Bytes(), model.size()) << label;
    auto units = utf8::CodePointCount(model);
    ASSERT_EQ(text.Units(), units) << label;
    for (auto col : {std::int64_t{0}, std::int64_t{1}, random.Pick(1, units + 1), units, units + 1, units + 2})
        ASSERT_EQ(text.ByteOffsetOfColumn(col), utf8::ByteOffsetOfColumn(model, col)) << label << " col " << col;
}

// --- One line against a plain string ---

// Long lines are cut into pieces of a few bytes, so that nearly every edit
// meets a cut, often inside a character that the edit completes or splits.
TEST(LineText, SplicesLikeAPlainString) {
    for (std::size_t longLine : {4, 7, 16}) {
        SCOPED_TRACE("long line " + std::to_string(longLine));
        Random random(static_cast<std::uint32_t>(longLine));
        std::string model = random.Bytes(40);
        LineText text = LineText::Own(model);
        // Earlier texts must stay as they were while later ones share their pieces.
        std::vector<std::pair<LineText, std::string>> kept;
        for (int step = 0; step < 1500; ++step) {
            auto label = "step " + std::to_string(step);
            auto units = utf8::CodePointCount(model);
            auto col = random.Pick(1, units + 1);
            auto length = random.Pick(0, 9) == 0 ? random.Pick(0, units - col + 1)
                                                   : std::min<std::int64_t>(units - col + 1, random.Pick(0, 3));
            auto inserted = random.Bytes(random.Pick(0, 19) == 0 ? 30 : 3);
            text = text.Splice(col, length, inserted, longLine);
            auto from = *utf8::ByteOffsetOfColumn(model, col);
            auto to = *utf8::ByteOffsetOfColumn(model, col + length);
            model.replace(from, to - from, inserted);
            ASSERT_NO_FATAL_FAILURE(ExpectSameText(text, model, longLine, random, label));
            if (model.size() < 20)  // keep the line long most of the time
                model += random.Bytes(30), text = LineText::Own(model);
            if (step % 100 == 0)
                kept.emplace_back(text, model);
        }
        for (const auto& [old, oldModel] : kept)
            ASSERT_NO_FATAL_FAILURE(ExpectSameText(old, oldModel, longLine, random, "kept"));
    }
}

// An edit that completes a character across its neighbours counts it as one,
// exactly as the same bytes written as one string do, and splitting it again
// gives its bytes back as units of their own.
TEST(LineText, CountsCharactersThatAnEditCompletesOrBreaks) {
    struct Case {
        std::string line;
        std::int64_t col, length;
        std::string text;
    } cases[] = {
        {"xxxxxxxx\xE4yyyyyyyy", 10, 0, "\xB8\xAD"},           // 中 completed from the left
        {"xxxxxxxx\xB8\xADyyyyyyyy", 9, 0, "\xE4"},            // ... and from the right
        {"xxxxxxxx\xF0\x9F\x98yyyyyyyyy", 12, 0, "\x80"},      // 😀 completed by its last byte
        {"xxxxxxxx\xE4zzz\xB8\xADyyyyyyyy", 10, 3, ""},        // a deletion joins the parts
        {"xxxxxxxx中yyyyyyyy", 9, 1, "\xE4"},                   // replaced by a lone lead byte
        {"xxxxxxxx\xE4\xB8" "ab\xADyyyyyyyy", 11, 2, ""},      // three parts become one
    };
    for (const auto& c : cases) {
        Random random(1);
        auto text = LineText::Own(c.line).Splice(1, 0, std::string(20, 'p'), 4);  // in pieces already
        text = text.Splice(c.col + 20, c.length, c.text, 4);
        std::string model = std::string(20, 'p') + c.line;
        auto from = *utf8::ByteOffsetOfColumn(model, c.col + 20);
        auto to = *utf8::ByteOffsetOfColumn(model, c.col + 20 + c.length);
        model.replace(from, to - from, c.text);
        ASSERT_NO_FATAL_FAILURE(ExpectSameText(text, model, 4, random, c.line));
    }
}

// Hundreds of edits leave a shallow tree of few pieces whatever their order:
// appends at the end, inserts at the front, edits at random places, and
// typing, one character after another with one taken back now and then.
TEST(LineText, StaysShallowAndFewOverManyEdits) {
    enum class Order { AtTheEnd, AtTheFront, AtRandom, Typing };
    constexpr std::size_t kLongLine = 256;
    Random random(3);
    for (auto order : {Order::AtTheEnd, Order::AtTheFront, Order::AtRandom, Order::Typing}) {
        SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)));
        std::string model(4096, 'x');
        auto text = LineText::Own(model).Splice(1, 0, "y", kLongLine);
        model.insert(0, "y");
        std::int64_t cursor = 2000;
        for (int step = 0; step < 500; ++step) {
            auto units = static_cast<std::int64_t>(model.size());
            std::int64_t col = order == Order::AtTheEnd ? units + 1
                               : order == Order::AtTheFront ? 1
                               : order == Order::AtRandom   ? random.Pick(1, units + 1)
                                                            : cursor;
            if (order == Order::Typing && step % 7 == 6) {
                text = text.Splice(--cursor, 1, "", kLongLine);
                model.erase(static_cast<std::size_t>(cursor - 1), 1);
                continue;
            }
            std::string inserted(order == Order::Typing ? 1 : 12, 'z');
            text = text.Splice(col, 0, inserted, kLongLine);
            model.insert(static_cast<std::size_t>(col - 1), inserted);
            ++cursor;
        }
        auto checked = text.CheckInvariants(kLongLine);
        ASSERT_TRUE(checked) << checked.error().message;
        ASSERT_EQ(text.Copy(), model);
        // Small pieces are joined to their neighbours, so that n bytes take
        // fewer than 16n / kLongLine + 1 pieces.
        std::size_t pieces = 0;
        text.ForEachPiece([&](std::string_view) { ++pieces; });
        EXPECT_LE(pieces, 16 * model.size() / kLongLine + 1);
    }
}

// --- The store against a plain list of lines ---

// The lines of a block as a file is cut: at LF, a CR LF pair counting as one end.
Lines CutLines(std::string_view block) {
    Lines lines;
    std::size_t start = 0;
    while (start < block.size()) {
        auto lf = block.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(block.substr(start));
            break;
        }
        auto end = lf > start && block[lf - 1] == '\r' ? lf - 1 : lf;
        lines.emplace_back(block.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

Lines ContentOf(const LineStore& store) {
    Lines lines;
    store.ForEach(0, store.Size(), [&](const LineText& line, bool) { lines.push_back(line.Copy()); });
    return lines;
}

// Cut into runs of any size, down to a byte (then every line is a run of its
// own), a block reads as its lines, each run counting the lines it holds.
TEST(LineStore, CutsABlockAtLineEnds) {
    const std::string blocks[] = {"", "a", "a\n", "\n", "\n\n", "a\r\nb", "a\r\r\nb\r", "a\rb\n\nc\r\n",
                                  std::string("x\0y\nz", 5), "ab\ncd\nef\ngh\n\n\nlong line\nlast"};
    for (std::size_t runBytes : {LineStore::kRunBytes, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        for (const auto& block : blocks) {
            SCOPED_TRACE(fmt::format("runs of {} bytes, block \"{}\"", runBytes, block));
            auto store = LineStore::FromBlock(block, LineStore::Layout{.runBytes = runBytes});
            EXPECT_EQ(ContentOf(store), CutLines(block));
            EXPECT_EQ(store.Size(), static_cast<std::int64_t>(CutLines(block).size()));
            auto checked = store.CheckRunCounts();
            EXPECT_TRUE(checked) << checked.error().message;
        }
    }
}

// A block scanned as a reader hands it out (from elsewhere in memory, in
// pieces of any size, as a file is read) is cut into the same runs, with the
// same marks, as one scanned in place: every run and mark is where the block
// itself has them, with the widest scan the processor has and without it.
TEST(LineStore, ScansABlockAsAReaderHandsItOut) {
    std::string block;
    for (int i = 0; i < 3000; ++i)
        block += std::string(static_cast<std::size_t>(i % 7 == 0 ? 90 : i % 40), 'x') + (i % 3 ? "\n" : "\r\n");
    block += "last";
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, block.size()}) {
        for (auto [runBytes, wide] : {std::pair{std::size_t{100}, true}, std::pair{LineStore::kRunBytes, true},
                                      std::pair{std::size_t{100}, false}, std::pair{LineStore::kRunBytes, false}}) {
            SCOPED_TRACE(fmt::format("pieces of {}, runs of {}, {} scan", piece, runBytes, wide ? "wide" : "narrow"));
            std::size_t at = 0;
            std::string buffer;
            BlockReader reader = [&]() -> Result<std::string_view> {
                buffer = block.substr(std::min(at, block.size()), piece);
                at += buffer.size();
                return std::string_view(buffer);
            };
            auto store =
                LineStore::FromBlock(block, NeverStop, LineStore::Layout{.runBytes = runBytes, .wideScan = wide}, reader);
            ASSERT_TRUE(store);
            auto checked = store->CheckRunCounts();
            ASSERT_TRUE(checked) << checked.error().message;
            EXPECT_EQ(ContentOf(*store), CutLines(block));
        }
    }
}

// Whether each line is handed out as a view of the block with the LF that
// follows it there, as a line held by its offset is.
std::vector<bool> LfFollows(const LineStore& store) {
    std::vector<bool> follows;
    store.ForEach(0, store.Size(), [&](const LineText&, bool lfFollows) { follows.push_back(lfFollows); });
    return follows;
}

// A line of the block that starts the offset limit or more past its leaf's
// base cannot be held by its offset, since the entries from the limit on name
// the leaf's own texts: it becomes a text of its own, and still reads the same.
TEST(LineStore, HoldsLinesFromTheOffsetLimitOnAsTextsOfTheirOwn) {
    // Twenty empty lines of one byte each, in runs of eight.
    const std::string block(20, '\n');
    auto store = LineStore::FromBlock(block, LineStore::Layout{.offsetLimit = 8, .runBytes = 8});
    auto checked = store.CheckInvariants();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(ContentOf(store), CutLines(block));
    EXPECT_EQ(LfFollows(store), std::vector<bool>(20, true));

    // A new first line: its list takes in the lines of the runs after it,
    // too few for a list of their own, and the lines of the block in it count
    // from the first of them, line 1. Line 8 starts 7 bytes past it and keeps
    // its offset; line 9 starts 8 bytes past, and so do the others after it.
    LineText x = LineText::Own("x");
    store.Replace(0, 1, std::span(&x, 1));
    checked = store.CheckInvariants();
    ASSERT_TRUE(checked) << checked.error().message;
    Lines want(20);
    want[0] = "x";
    EXPECT_EQ(ContentOf(store), want);
    std::vector<bool> follows(20, true);
    follows[0] = false;
    std::fill(follows.begin() + 9, follows.end(), false);
    EXPECT_EQ(LfFollows(store), follows);
}

// One run of ReplacesLikeAPlainList.
void ReplaceAtRandom(LineStore::Layout layout) {
    Random random(7);
    std::string block;
    for (int i = 0; i < 7000; ++i)
        block += "line " + std::to_string(i) + (i % 5 ? "\n" : "\r\n");
    auto store = LineStore::FromBlock(block, layout);
    Lines model = CutLines(block);

    for (int step = 0; step < 250; ++step) {
        auto label = "step " + std::to_string(step);
        auto size = static_cast<std::int64_t>(model.size());
        auto index = random.Pick(0, size);
        auto big = random.Pick(0, 9) == 0;
        auto count = random.Pick(0, std::min<std::int64_t>(size - index, big ? 1500 : 3));
        std::vector<LineText> texts;
        Lines added;
        for (auto n = random.Pick(0, big ? 1500 : 3); n > 0; --n) {
            added.push_back(random.Bytes(4));
            texts.push_back(LineText::Own(added.back()));
        }
        if (random.Pick(0, 3) == 0)
            index = size, count = 0;  // an append

        auto before = store;
        auto beforeModel = model;
        store.Replace(index, count, texts);
        model.erase(model.begin() + index, model.begin() + index + count);
        model.insert(model.begin() + index, added.begin(), added.end());

        auto checked = store.CheckRunCounts();
        ASSERT_TRUE(checked) << label << ": " << checked.error().message;
        ASSERT_EQ(store.Size(), static_cast<std::int64_t>(model.size())) << label;
        for (int probe = 0; probe < 5 && !model.empty(); ++probe) {
            auto at = random.Pick(0, static_cast<std::int64_t>(model.size()) - 1);
            ASSERT_EQ(store.At(at).Copy(), model[static_cast<std::size_t>(at)]) << label << " line " << at;
        }
        if (step % 25 == 0) {
            ASSERT_EQ(ContentOf(store), model) << label;
            ASSERT_EQ(ContentOf(before), beforeModel) << label;
        }
        if (model.size() > 14000) {  // shrink now and then, down to nothing
            store.Replace(0, static_cast<std::int64_t>(model.size()) - random.Pick(0, 2), {});
            model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(store.Size()));
            ASSERT_EQ(ContentOf(store), model) << label;
            ASSERT_TRUE(store.CheckInvariants()) << label;
        }
    }
    ASSERT_EQ(ContentOf(store), model);
}

// Runs of replacements of every shape, from single lines to thousands (which
// split and merge leaves and inner nodes, and cut runs), checked after every
// step; the store a step started from must not change. An offset limit of 20
// bytes, which two lines of the block often span exactly, holds many of them
// as texts of their own; runs of a byte hold a line each, runs of 300 bytes
// some 30 lines, about as many as a list takes in.
TEST(LineStore, ReplacesLikeAPlainList) {
    const LineStore::Layout layouts[] = {
        {},
        {.offsetLimit = 20},
        {.runBytes = 1},
        {.offsetLimit = 20, .runBytes = 300},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(fmt::format("offset limit {}, runs of {} bytes", layout.offsetLimit, layout.runBytes));
        ASSERT_NO_FATAL_FAILURE(ReplaceAtRandom(layout));
    }
}

}  // namespace
