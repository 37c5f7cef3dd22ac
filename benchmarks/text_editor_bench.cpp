// The text buffer on a file of a million lines: loading, single edits with
// their undo records, appends, undo and redo, showing every line and handing
// them out for a save; and one line of 10 MB edited and searched by column.
#include "editor/text_editor.h"

#include "editor/line_text.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kLines = 1'000'000;

std::vector<std::string> MakeLines() {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (std::int64_t i = 0; i < kLines; ++i)
        lines.push_back("line " + std::to_string(i) + " of a file that is long enough, 中文");
    return lines;
}

// The lines as a file holds them, each ended by an LF.
std::shared_ptr<const std::string> MakeContent() {
    std::string content;
    for (const auto& line : MakeLines())
        content.append(line).push_back('\n');
    return std::make_shared<const std::string>(std::move(content));
}

// Built as Workspace::Load builds it: over the file's content.
TextEditor MakeEditor() {
    return TextEditor("/bench/big.txt", MakeContent(), false);
}

// One line of 10 MB, a fifth of its characters outside ASCII.
std::string MakeLongLine() {
    std::string line;
    while (line.size() < 10'000'000)
        line += "the quick brown fox jumps over the lazy dog, 中文 ünïcödé ";
    return line;
}

void BM_Load(benchmark::State& state) {
    const auto source = MakeLines();
    for (auto _ : state) {
        state.PauseTiming();
        auto lines = source;
        state.ResumeTiming();
        TextEditor editor("/bench/big.txt", std::move(lines), false);
        benchmark::DoNotOptimize(editor.LineCount());
        state.PauseTiming();  // dropping a million lines is not loading them
        { auto dropped = std::move(editor); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// What loading a file costs once it is read: finding its line ends and
// building the buffer over them.
void BM_LoadFromContent(benchmark::State& state) {
    const auto content = MakeContent();
    for (auto _ : state) {
        TextEditor editor("/bench/big.txt", content, false);
        benchmark::DoNotOptimize(editor.LineCount());
        state.PauseTiming();
        { auto dropped = std::move(editor); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LoadFromContent)->Unit(benchmark::kMillisecond);

// For scale: what a plain copy of the same million strings costs.
void BM_CopyPlainVector(benchmark::State& state) {
    const auto source = MakeLines();
    for (auto _ : state) {
        auto lines = source;
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_CopyPlainVector)->Unit(benchmark::kMillisecond);

// Each iteration keeps its undo record, as the editor does; the fixed count
// bounds the memory the history takes. history_bytes is what the heap grew
// by per edit: the record and the line the edit built.
void BM_Insert(benchmark::State& state) {
    auto editor = MakeEditor();
    std::mt19937 random(1);
    std::uniform_int_distribution<std::int64_t> line(1, kLines);
    auto before = ::mallinfo2().uordblks;
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.Insert(line(random), 6, "x"));
    auto grown = static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(before);
    state.counters["history_bytes"] = grown / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Insert)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_InsertSeveralLines(benchmark::State& state) {
    auto editor = MakeEditor();
    std::mt19937 random(2);
    std::uniform_int_distribution<std::int64_t> line(1, kLines);
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.Insert(line(random), 6, "one\ntwo\nthree"));
}
BENCHMARK(BM_InsertSeveralLines)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_Delete(benchmark::State& state) {
    auto editor = MakeEditor();
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int64_t> line(1, kLines);
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.Delete(line(random), 1, 1));
}
BENCHMARK(BM_Delete)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_Append(benchmark::State& state) {
    auto editor = MakeEditor();
    for (auto _ : state)
        editor.Append("one more line at the end");
}
BENCHMARK(BM_Append)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_UndoRedo(benchmark::State& state) {
    auto editor = MakeEditor();
    for (std::int64_t i = 1; i <= 100; ++i)
        (void)editor.Insert(i * 9'000, 1, "x\ny");
    for (auto _ : state) {
        benchmark::DoNotOptimize(editor.Undo());
        benchmark::DoNotOptimize(editor.Redo());
    }
}
BENCHMARK(BM_UndoRedo)->Unit(benchmark::kMicrosecond);

void BM_ShowAll(benchmark::State& state) {
    auto editor = MakeEditor();
    (void)editor.Insert(kLines / 2, 1, "x\ny");
    for (auto _ : state) {
        auto shown = editor.Show(1, 0);
        benchmark::DoNotOptimize(shown->data());
    }
    state.SetItemsProcessed(state.iterations() * editor.LineCount());
}
BENCHMARK(BM_ShowAll)->Unit(benchmark::kMillisecond);

// What the show command does: visit every line without copying it.
void BM_ForEachLineAll(benchmark::State& state) {
    auto editor = MakeEditor();
    (void)editor.Insert(kLines / 2, 1, "x\ny");
    for (auto _ : state) {
        std::size_t bytes = 0;
        (void)editor.ForEachLine(1, 0, [&](std::string_view line) { bytes += line.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * editor.LineCount());
}
BENCHMARK(BM_ForEachLineAll)->Unit(benchmark::kMillisecond);

// What a save hands to the file, piece by piece.
void BM_ForEachChunk(benchmark::State& state) {
    auto editor = MakeEditor();
    for (std::int64_t i = 1; i <= 1000; ++i)
        (void)editor.Insert(i * 997, 3, "x");
    for (auto _ : state) {
        std::size_t bytes = 0;
        editor.ForEachChunk([&](std::string_view chunk) { bytes += chunk.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * editor.LineCount());
}
BENCHMARK(BM_ForEachChunk)->Unit(benchmark::kMillisecond);

void BM_ShowOneLine(benchmark::State& state) {
    auto editor = MakeEditor();
    std::mt19937 random(4);
    std::uniform_int_distribution<std::int64_t> line(1, kLines);
    for (auto _ : state) {
        auto n = line(random);
        benchmark::DoNotOptimize(editor.Show(n, n));
    }
}
BENCHMARK(BM_ShowOneLine)->Unit(benchmark::kMicrosecond);

// Inserts near the middle of a 10 MB line, each kept in the history; the first
// one cuts the line into pieces.
void BM_InsertIntoLongLine(benchmark::State& state) {
    auto content = std::make_shared<const std::string>(MakeLongLine());
    TextEditor editor("/bench/long.txt", content, false);
    std::mt19937 random(5);
    std::uniform_int_distribution<std::int64_t> col(4'000'000, 6'000'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.Insert(1, col(random), "x"));
}
BENCHMARK(BM_InsertIntoLongLine)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Finding a column of a 10 MB line held in pieces.
void BM_ColumnOfLongLine(benchmark::State& state) {
    auto line = LineText::Own(MakeLongLine()).Splice(1, 0, "x", TextLayout{}.longLineBytes);
    std::mt19937 random(6);
    std::uniform_int_distribution<std::int64_t> col(1, line.Units());
    for (auto _ : state)
        benchmark::DoNotOptimize(line.ByteOffsetOfColumn(col(random)));
}
BENCHMARK(BM_ColumnOfLongLine)->Unit(benchmark::kMicrosecond);

}  // namespace
