// Microbenchmarks: one vertex line rewritten, one coordinate's text, a
// model read into the line store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "leanobj/ByteBuffer.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/line/VertexLine.h"
#include "leanobj/number/Numbers.h"

namespace {

// Builds 4096 vertex lines from a fixed seed, so the benchmarks that call this work on the same
// coordinates.
std::vector<std::string> SculptLines() {
  std::vector<std::string> lines;
  unsigned state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  // The longest line, "v 49.999999 49.999999 -49.999999", takes 32 characters and its NUL.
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
    // The mask wraps the index because there are exactly 4096 lines: 4095 is followed by 0. The
    // result's construction and destruction are timed too.
    std::string out = leanobj::RewrittenVertexLine(lines[i++ & 4095], 2.5f);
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
    // Drops the bytes but keeps the capacity, so once the buffer is large enough later iterations
    // append without growing it.
    out.clear();
    leanobj::RewriteLines(&text[0], text.size(), true, 2.5f,
                          leanobj::LineEnds::Lf, out);
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration rewrites all 4096 lines, hence the factor that makes the rate per line.
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_RewriteLines);

void BM_FormatCoordinate(benchmark::State& state) {
  std::vector<float> values;
  unsigned s = 777;
  for (int i = 0; i < 4096; ++i) {
    s = s * 1103515245u + 12345u;
    // Maps the remainder to a value from -50 to 50: 75000000 becomes 75, then 25.
    values.push_back(static_cast<float>(s % 100000000) / 1000000.0f - 50.0f);
  }
  char text[32];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        leanobj::FormatCoordinate(values[i++ & 4095], text));
    // Makes the compiler count the characters stored in text as used, though nothing here reads
    // them.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatCoordinate);

void BM_ReadCoordinate(benchmark::State& state) {
  std::vector<std::string> lines = SculptLines();
  // The padding becomes part of each string, so reading up to kReadPadding bytes past the text
  // stays inside it.
  for (std::string& line : lines) line.append(leanobj::kReadPadding, '\0');
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ & 4095];
    // Starts just after the "v", at the space before X; one iteration reads X alone.
    const char* p = line.c_str() + 1;
    float value;
    benchmark::DoNotOptimize(leanobj::ReadCoordinate(p, value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCoordinate);

// The exported reader: a model of 262,144 vertex, texture and face lines
// (about 9 MB) read into the store, per line.
void BM_LeanReadOBJ(benchmark::State& state) {
  const std::vector<std::string> vertices = SculptLines();
  const std::string path = "micro_bench_model.obj";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    state.SkipWithError("cannot write the model");
    return;
  }
  constexpr int kCopies = 16;
  for (int copy = 0; copy < kCopies; ++copy) {
    for (const std::string& line : vertices)
      std::fprintf(file, "%s\n", line.c_str());
    for (int i = 0; i < 4096; ++i)
      std::fprintf(file, "vt 0.%06d 0.%06d\n", i * 37 % 1000000,
                   i * 91 % 1000000);
    // Faces start at 1, 4, up to 4093, which gives 1365 per copy; every copy refers to the first
    // 4096 vertices.
    for (int i = 1; i + 2 < 4096; i += 3)
      std::fprintf(file, "f %d/%d %d/%d %d/%d\n", i, i, i + 1, i + 1, i + 2,
                   i + 2);
  }
  // Buffered bytes may fail to reach the disk only at the close, so its result decides whether the
  // model is measured.
  const bool written = std::fclose(file) == 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    if (!written || !LeanReadOBJ(path.c_str(), 2.5f)) {
      state.SkipWithError("cannot read the model");
      break;
    }
    lines = inOBJ.size();
    // Swapping with a temporary frees the lines and the vector's capacity, so each read starts
    // from an empty store; the freeing is timed as well.
    std::vector<std::string>().swap(inOBJ);
  }
  // Reached after a failed read too, since the loop is left by break.
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(lines));
}
BENCHMARK(BM_LeanReadOBJ)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
