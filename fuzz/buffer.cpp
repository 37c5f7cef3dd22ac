// The text buffer against a plain model: a vector of lines, two stacks of
// whole snapshots, and columns found by cutting the line into units.
//
// The input is a starting text, the size past which a line is held in pieces,
// and a script of edits, undos, redos, shows and flag changes with numbers
// drawn near the edges that matter. After every step the buffer's lines, text,
// flag, and the result or message of the step must be the model's.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "editor/text_editor.h"

namespace {

using Lines = std::vector<std::string>;
using fuzzcheck::Quote;

// Cuts text to be inserted at LF, a CR LF pair counting as one line end.
Lines pieces(std::string_view text) {
    Lines out(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            if (!out.back().empty() && out.back().back() == '\r' )
                out.back().pop_back();
            out.emplace_back();
        } else {
            out.back().push_back(text[i]);
        }
    }
    return out;
}

std::int64_t unitCount(std::string_view line) {
    return static_cast<std::int64_t>(fuzzcheck::Units(line).size());
}

// The byte offset where column col starts; col must be in 1 .. units + 1.
std::size_t offsetOf(std::string_view line, std::int64_t col) {
    std::size_t offset = 0;
    auto units = fuzzcheck::Units(line);
    for (std::int64_t i = 0; i < col - 1; ++i)
        offset += units[static_cast<std::size_t>(i)].size();
    return offset;
}

struct Model {
    Lines lines;
    bool modified = false;
    std::vector<std::pair<Lines, Lines>> undo, redo;

    // An empty message: success.
    std::string checkPosition(std::int64_t line, std::int64_t col, bool lineEnd) const {
        if (lines.empty())
            return lineEnd && line == 1 && col == 1 ? "" : "空文件只能在1:1位置插入";
        if (line < 1 || line > static_cast<std::int64_t>(lines.size()))
            return fmt::format("行号越界: {}", line);
        auto count = unitCount(lines[static_cast<std::size_t>(line - 1)]);
        if (col < 1 || col > count + (lineEnd ? 1 : 0))
            return fmt::format("列号越界: {}", col);
        return "";
    }

    // Text put in at a byte offset of a line, cut into lines.
    void splice(std::size_t lineIdx, std::size_t from, std::size_t to, std::string_view text) {
        std::string left = lines[lineIdx].substr(0, from), right = lines[lineIdx].substr(to);
        auto added = pieces(text);
        added.front().insert(0, left);
        added.back() += right;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lineIdx));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lineIdx), added.begin(), added.end());
    }

    void record(Lines before) {
        undo.emplace_back(std::move(before), lines);
        redo.clear();
        modified = true;
    }

    void append(std::string_view text) {
        auto before = lines;
        for (auto& piece : pieces(text))
            lines.push_back(piece);
        record(std::move(before));
    }

    std::string insert(std::int64_t line, std::int64_t col, std::string_view text) {
        if (auto failed = checkPosition(line, col, true); !failed.empty())
            return failed;
        auto before = lines;
        if (lines.empty())
            lines.emplace_back();
        auto idx = static_cast<std::size_t>(line - 1);
        auto at = offsetOf(lines[idx], col);
        splice(idx, at, at, text);
        record(std::move(before));
        return "";
    }

    // Delete and replace: the span is tested against the line as it is, and
    // the new text goes where the removed code points were.
    std::string remove(std::int64_t line, std::int64_t col, std::int64_t length,
                       std::optional<std::string_view> text) {
        if (auto failed = checkPosition(line, col, false); !failed.empty())
            return failed;
        if (length < 1)
            return "删除长度必须大于0";
        auto idx = static_cast<std::size_t>(line - 1);
        auto count = unitCount(lines[idx]);
        if (length > count - col + 1)
            return "删除长度超出行尾";
        auto before = lines;
        auto from = offsetOf(lines[idx], col);
        auto to = offsetOf(lines[idx], col + length);
        splice(idx, from, to, text.value_or(""));
        record(std::move(before));
        return "";
    }

    std::string takeBack() {
        if (undo.empty())
            return "没有可撤销的操作";
        lines = undo.back().first;
        redo.push_back(std::move(undo.back()));
        undo.pop_back();
        modified = true;
        return "";
    }

    std::string doAgain() {
        if (redo.empty())
            return "没有可重做的操作";
        lines = redo.back().second;
        undo.push_back(std::move(redo.back()));
        redo.pop_back();
        modified = true;
        return "";
    }

    std::pair<Lines, std::string> show(std::int64_t start, std::int64_t end) const {
        auto count = static_cast<std::int64_t>(lines.size());
        if (count == 0)
            return {};
        if (start < 1 || start > count)
            return {{}, fmt::format("起始行越界: {}", start)};
        if (end == 0)
            end = count;
        if (end < start || end > count)
            return {{}, fmt::format("结束行越界: {}", end)};
        return {Lines(lines.begin() + (start - 1), lines.begin() + end), ""};
    }
};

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
    std::string text;
    for (std::size_t i = 0; i < model.lines.size(); ++i)
        text += (i ? "\n" : "") + model.lines[i];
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

    // The starting text: a list of lines, views into one shared file content,
    // or that content cut at its line ends by the buffer; lines longer than a
    // few bytes are held in pieces.
    auto flags = in.Byte();
    constexpr std::size_t kLongLines[8] = {4096, 1, 4, 5, 6, 8, 13, 23};
    TextLayout layout{kLongLines[(flags >> 3) & 7]};
    Model model;
    model.modified = (flags & 1) != 0;
    auto content = std::make_shared<std::string>(in.Take(200));
    std::vector<std::string_view> views;
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        views.push_back(rest.substr(0, lf));
        if (lf == std::string_view::npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    std::unique_ptr<TextEditor> editor;
    switch ((flags >> 1) & 3) {
    case 0:
        for (auto view : views)
            model.lines.emplace_back(view);
        editor = std::make_unique<TextEditor>("/scratch/f.txt", model.lines, model.modified, layout);
        break;
    case 1:
        for (auto view : views)
            model.lines.emplace_back(view);
        editor = std::make_unique<TextEditor>("/scratch/f.txt", content, std::span<const std::string_view>(views),
                                              model.modified, layout);
        break;
    default:
        for (auto view : views) {  // a CR before an LF belongs to the line end
            bool beforeLf = view.data() + view.size() < content->data() + content->size();
            if (beforeLf && view.ends_with('\r'))
                view.remove_suffix(1);
            model.lines.emplace_back(view);
        }
        editor = std::make_unique<TextEditor>("/scratch/f.txt", content, model.modified, layout);
        break;
    }
    checkSame(*editor, model, "start");

    for (int steps = 0; !in.Empty() && steps < 200; ++steps) {
        auto op = in.Byte() % 8;
        auto count = static_cast<std::int64_t>(model.lines.size());
        switch (op) {
        case 0: {
            auto text = textFrom(in);
            editor->Append(text);
            model.append(text);
            checkSame(*editor, model, "append " + Quote(text));
            break;
        }
        case 1:
        case 2:
        case 3: {
            auto line = numberFrom(in, count);
            auto width = line >= 1 && line <= count ? unitCount(model.lines[static_cast<std::size_t>(line - 1)]) : 0;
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
                want = model.insert(line, col, text);
            } else if (op == 2) {
                got = editor->Delete(line, col, length);
                want = model.remove(line, col, length, std::nullopt);
            } else {
                got = editor->Replace(line, col, length, text);
                want = model.remove(line, col, length, text);
            }
            checkStatus(got, want, step);
            checkSame(*editor, model, step);
            break;
        }
        case 4:
            checkStatus(editor->Undo(), model.takeBack(), "undo");
            checkSame(*editor, model, "undo");
            break;
        case 5:
            checkStatus(editor->Redo(), model.doAgain(), "redo");
            checkSame(*editor, model, "redo");
            break;
        case 6: {
            auto start = numberFrom(in, count);
            auto end = numberFrom(in, count);
            std::string step = fmt::format("show {}:{} of {} lines", start, end, count);
            auto [wantLines, want] = model.show(start, end);
            auto got = editor->Show(start, end);
            checkStatus(got ? Status() : Status(std::unexpected(got.error())), want, step);
            if (got)
                FUZZ_CHECK(*got == wantLines, step, ": ", Quote(*got));
            Lines seen;
            auto each = editor->ForEachLine(start, end, [&](std::string_view line) { seen.emplace_back(line); });
            checkStatus(each, want, step + " (each line)");
            FUZZ_CHECK(seen == wantLines, step, " (each line): ", Quote(seen));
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
