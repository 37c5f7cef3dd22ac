// The text buffer against a plain model (tests/support/buffer_model.h), its
// invariants checked after every step.
//
// The input is a starting text, the size past which a line is held in pieces,
// how far a loaded line may lie from its neighbours and still be held by its
// offset with the size of the runs a loaded text is indexed by, and a script of edits, undos, redos, shows and flag changes with
// numbers drawn near the edges that matter. After every step the buffer's lines, text,
// flag, and the result or message of the step must be the model's.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "editor/text_editor.h"
#include "tests/support/buffer_model.h"

namespace {

using Lines = std::vector<std::string>;
using Model = BufferModel;
using fuzzcheck::Quote;

// Bytes above 0xEF stand for pieces that matter to columns and line ends:
// characters of two to four bytes, sequences cut short, stray continuation
// bytes, forms that are not UTF-8 at all, and line ends.
constexpr std::string_view kFragments[16] = {
    "\n", "\r\n", "\r", "中", "é", "\xF0\x9F\x98\x80", "\xE4\xB8", "\xAD",
    "\xC3", "\xFF", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x80\xA8",
};

std::string textFrom(fuzzcheck::Bytes& in) {
    std::string text;
    for (int n = in.Byte() % 12; n > 0; --n) {
        auto b = in.Byte();
        if (b >= 0xF0)
            text += kFragments[b - 0xF0];
        else
            text.push_back(static_cast<char>(b));
    }
    return text;
}

// A number near the edges of 1 .. limit, or one far outside.
std::int64_t numberFrom(fuzzcheck::Bytes& in, std::int64_t limit) {
    auto b = in.Byte();
    switch (b & 7) {
    case 5:
        return 0;
    case 6: {
        constexpr std::int64_t far[] = {std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::min() + 1,
                                        std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::max() - 1,
                                        -1, -2, 1, 2};
        return far[(b >> 3) & 7];
    }
    case 7: {
        std::uint64_t raw = 0;
        for (int i = 0; i < 8; ++i)
            raw = raw << 8 | in.Byte();
        return static_cast<std::int64_t>(raw);
    }
    default:
        return static_cast<std::int64_t>(b >> 3) % (limit + 3) - 1;
    }
}

std::string describe(const Model& model) {
    return fmt::format("model lines {} modified {}", Quote(model.lines), model.modified);
}

void checkSame(const TextEditor& editor, const Model& model, std::string_view step) {
    auto lines = editor.Lines();
    FUZZ_CHECK(lines == model.lines, step, ": buffer ", Quote(lines), " ", describe(model));
    FUZZ_CHECK(editor.LineCount() == static_cast<std::int64_t>(model.lines.size()), step, ": line count");
    FUZZ_CHECK(editor.IsModified() == model.modified, step, ": modified flag ", describe(model));
    auto checked = editor.CheckInvariants();
    FUZZ_CHECK(checked, step, ": ", checked ? "" : checked.error().message);
    auto text = model.Text();
    FUZZ_CHECK(editor.Text() == text, step, ": text ", Quote(editor.Text()));
    std::string chunks;
    editor.ForEachChunk([&](std::string_view chunk) { chunks += chunk; });
    FUZZ_CHECK(chunks == text, step, ": chunks ", Quote(chunks));
}

void checkStatus(const Status& got, const std::string& want, std::string_view step) {
    FUZZ_CHECK(got.has_value() == want.empty(), step, ": ", got ? std::string("succeeded") : got.error().message,
               ", want ", want.empty() ? std::string("success") : want);
    if (!got)
        FUZZ_CHECK(got.error().message == want, step, ": message ", got.error().message, ", want ", want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzcheck::Bytes in(data, size);

    // The starting text: a list of lines, as a new buffer is made, or file
    // content cut at its line ends, as a file is loaded; lines longer than a
    // few bytes are held in pieces.
    auto flags = in.Byte();
    constexpr std::size_t kLongLines[8] = {4096, 1, 4, 5, 6, 8, 13, 23};
    // Lines of a loaded file that start this far past their neighbours are
    // held as views of their own instead of by offset; a loaded file is
    // indexed by runs of lines of about so many bytes (a byte: a run per line).
    constexpr std::uint32_t kOffsetLimits[4] = {TextLayout{}.blockOffsetLimit, 1, 6, 17};
    constexpr std::size_t kRunBytes[4] = {TextLayout{}.runBytes, 1, 7, 40};
    TextLayout layout{kLongLines[(flags >> 3) & 7], kOffsetLimits[flags >> 6], kRunBytes[flags >> 6]};
    Model model;
    model.modified = (flags & 1) != 0;
    auto content = std::make_shared<std::string>(in.Take(200));
    std::unique_ptr<TextEditor> editor;
    if (((flags >> 1) & 3) == 0) {
        // Cut at every LF only, so that a line may end in a CR.
        std::string_view rest = *content;
        while (!rest.empty()) {
            auto lf = rest.find('\n');
            model.lines.emplace_back(rest.substr(0, lf));
            if (lf == std::string_view::npos)
                break;
            rest.remove_prefix(lf + 1);
        }
        editor = std::make_unique<TextEditor>("/scratch/f.txt", model.lines, model.modified, layout);
    } else {
        if (!content->empty()) {
            model.lines = Model::Pieces(*content);
            if (content->back() == '\n')
                model.lines.pop_back();  // no line follows a final line end
        }
        editor = std::make_unique<TextEditor>("/scratch/f.txt", content, model.modified, layout);
    }
    checkSame(*editor, model, "start");

    for (int steps = 0; !in.Empty() && steps < 200; ++steps) {
        auto op = in.Byte() % 8;
        auto count = static_cast<std::int64_t>(model.lines.size());
        switch (op) {
        case 0: {
            auto text = textFrom(in);
            editor->Append(text);
            model.Append(text);
            checkSame(*editor, model, "append " + Quote(text));
            break;
        }
        case 1:
        case 2:
        case 3: {
            auto line = numberFrom(in, count);
            auto width = line >= 1 && line <= count ? Model::UnitCount(model.lines[static_cast<std::size_t>(line - 1)]) : 0;
            auto col = numberFrom(in, width + 1);
            auto room = col >= 1 && col <= width ? width - col + 1 : 1;
            auto length = op == 1 ? 0 : numberFrom(in, room);
            auto text = op == 2 ? std::string() : textFrom(in);
            std::string step = fmt::format("{} {}:{} {} {} on {}", op == 1 ? "insert" : op == 2 ? "delete" : "replace",
                                           line, col, length, Quote(text), Quote(model.lines));
            Status got;
            std::string want;
            if (op == 1) {
                got = editor->Insert(line, col, text);
                want = model.Insert(line, col, text);
            } else if (op == 2) {
                got = editor->Delete(line, col, length);
                want = model.Remove(line, col, length, std::nullopt);
            } else {
                got = editor->Replace(line, col, length, text);
                want = model.Remove(line, col, length, text);
            }
            checkStatus(got, want, step);
            checkSame(*editor, model, step);
            break;
        }
        case 4:
            checkStatus(editor->Undo(), model.Undo(), "undo");
            checkSame(*editor, model, "undo");
            break;
        case 5:
            checkStatus(editor->Redo(), model.Redo(), "redo");
            checkSame(*editor, model, "redo");
            break;
        case 6: {
            auto start = numberFrom(in, count);
            auto end = numberFrom(in, count);
            std::string step = fmt::format("show {}:{} of {} lines", start, end, count);
            auto [wantLines, want] = model.Show(start, end);
            auto got = editor->Show(start, end);
            checkStatus(got ? Status() : Status(std::unexpected(got.error())), want, step);
            if (got)
                FUZZ_CHECK(*got == wantLines, step, ": ", Quote(*got));
            Lines seen;
            auto each = editor->ForEachLine(start, end, [&](std::string_view line) { seen.emplace_back(line); });
            checkStatus(each, want, step + " (each line)");
            FUZZ_CHECK(seen == wantLines, step, " (each line): ", Quote(seen));
            Lines joined;
            bool inLine = false;
            auto pieces = editor->ForEachLinePiece(start, end, [&](std::string_view piece, bool lastOfLine) {
                if (!inLine)
                    joined.emplace_back();
                joined.back().append(piece);
                inLine = !lastOfLine;
            });
            checkStatus(pieces, want, step + " (in pieces)");
            FUZZ_CHECK(joined == wantLines && !inLine, step, " (in pieces): ", Quote(joined));
            break;
        }
        case 7: {
            bool value = (in.Byte() & 1) != 0;
            editor->SetModified(value);
            model.modified = value;
            checkSame(*editor, model, "set modified");
            break;
        }
        }
    }
    return 0;
}
