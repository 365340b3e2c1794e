// Microbenchmarks: one vertex line rewritten, one coordinate's text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "leanobj/ByteBuffer.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/line/VertexLine.h"
#include "leanobj/number/Numbers.h"

namespace {

std::vector<std::string> SculptLines() {
  std::vector<std::string> lines;
  unsigned state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  char text[96];
  for (int i = 0; i < 4096; ++i) {
    std::snprintf(text, sizeof text, "v %d.%06u %d.%06u -%d.%06u",
                  static_cast<int>(next() % 50), next() % 1000000,
                  static_cast<int>(next() % 50), next() % 1000000,
                  static_cast<int>(next() % 50), next() % 1000000);
    lines.emplace_back(text);
  }
  return lines;
}

void BM_RewriteVertexLine(benchmark::State& state) {
  const std::vector<std::string> lines = SculptLines();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string out = LeanRewriteVertexLine(lines[i++ & 4095], 2.5f);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RewriteVertexLine);

// The streaming rescale's path: a block of vertex lines rewritten into the
// output buffer, per line.
void BM_RewriteLines(benchmark::State& state) {
  std::string text;
  for (const std::string& line : SculptLines()) text += line + '\n';
  leanobj::ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    leanobj::RewriteLines(&text[0], text.size(), true, 2.5f,
                          leanobj::LineEnds::Lf, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_RewriteLines);

void BM_FormatCoordinate(benchmark::State& state) {
  std::vector<float> values;
  unsigned s = 777;
  for (int i = 0; i < 4096; ++i) {
    s = s * 1103515245u + 12345u;
    values.push_back(static_cast<float>(s % 100000000) / 1000000.0f - 50.0f);
  }
  char text[32];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        leanobj::FormatCoordinate(values[i++ & 4095], text));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatCoordinate);

void BM_ReadCoordinate(benchmark::State& state) {
  std::vector<std::string> lines = SculptLines();
  for (std::string& line : lines) line.append(leanobj::kReadPadding, '\0');
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ & 4095];
    const char* p = line.c_str() + 1;
    float value;
    benchmark::DoNotOptimize(leanobj::ReadCoordinate(p, value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCoordinate);

}  // namespace

BENCHMARK_MAIN();
