// The text buffer on a file of a million lines: loading, single edits with
// their undo records, undo and redo, and showing every line.
#include "editor/text_editor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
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

TextEditor MakeEditor() {
    return TextEditor("/bench/big.txt", MakeLines(), false);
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
// bounds the memory the history takes.
void BM_Insert(benchmark::State& state) {
    auto editor = MakeEditor();
    std::mt19937 random(1);
    std::uniform_int_distribution<std::int64_t> line(1, kLines);
    for (auto _ : state)
        benchmark::DoNotOptimize(editor.Insert(line(random), 6, "x"));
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

}  // namespace
