// Host threads calling the library at once: the calls share one line store,
// so each must still write exactly what it writes when it runs alone, and
// the calls whose output cannot be written (which fill the store) must
// leave it holding one input's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LoadedLibrary.h"
#include "Lines.h"

namespace {

using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kCallsPerThread = 20;

struct Input {
  std::string name;
  double factor;
  std::string text;
};

// Models of different sizes and contents, so that calls overlapping in the
// store would mix lines from different files or scale with the wrong factor.
std::string GenerateModel(int seed, int vertices) {
  std::string text = "# model " + std::to_string(seed) + "\no part" +
                     std::to_string(seed) + "\n";
  for (int i = 0; i < vertices; ++i) {
    const int a = (i * 7919 + seed * 104729) % 100000;
    text += "v " + std::to_string(a) + "e-3 " + std::to_string(seed) + "." +
            std::to_string(i) + " -" + std::to_string(i % 97) + ".125\n";
    if (i % 3 == 0) text += "vt 0." + std::to_string(a) + " 0.5\n";
  }
  for (int i = 1; i + 2 <= vertices; i += 3)
    text += "f " + std::to_string(i) + " " + std::to_string(i + 1) + " " +
            std::to_string(i + 2) + "\n";
  return text;
}

class Concurrency : public corvalen_test::LoadedLibraryTest {};

TEST_F(Concurrency, CallsFromManyThreadsWriteWhatALoneCallWrites) {
  const std::array<Input, 4> inputs = {{
      {"a.obj", 2.5, GenerateModel(1, 4000)},
      {"b.obj", 0.1, GenerateModel(2, 2500)},
      {"c.obj", 3.0, GenerateModel(3, 6000)},
      {"d.obj", 0.5, GenerateModel(4, 1000)},
  }};
  std::array<std::string, 4> lone_outputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    WriteBytes(Path(inputs[i].name), inputs[i].text);
    const std::string out = Path("lone-" + inputs[i].name);
    ASSERT_EQ(
        scale_(Path(inputs[i].name).c_str(), inputs[i].factor, out.c_str()),
        0.0f);
    lone_outputs[i] = ReadBytes(out);
  }

  // Each thread cycles through the inputs from its own starting point, each
  // call to an output of its own; every other call, the last one included,
  // to an output in a missing folder. Results are checked after the join.
  std::vector<std::array<float, kCallsPerThread>> results(kThreads);
  std::atomic<std::size_t> waiting{kThreads};
  const auto input_of = [](std::size_t thread, std::size_t call) {
    return (thread + call) % 4;
  };
  const auto output_of = [this](std::size_t thread, std::size_t call) {
    return Path("out-" + std::to_string(thread) + "-" + std::to_string(call) +
                ".obj");
  };
  const auto refused = [](std::size_t call) { return call % 2 == 1; };
  const std::string unwritable = Path("missing/out.obj");
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so that the calls overlap as much as they can.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (std::size_t c = 0; c < kCallsPerThread; ++c) {
        const Input& input = inputs[input_of(t, c)];
        const std::string out = refused(c) ? unwritable : output_of(t, c);
        results[t][c] =
            scale_(Path(input.name).c_str(), input.factor, out.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t c = 0; c < kCallsPerThread; ++c) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", call " +
                   std::to_string(c));
      if (refused(c)) {
        EXPECT_EQ(results[t][c], -2.0f);
        continue;
      }
      EXPECT_EQ(results[t][c], 0.0f);
      const std::string output = ReadBytes(output_of(t, c));
      const std::string& lone = lone_outputs[input_of(t, c)];
      // Not EXPECT_EQ: a diff of two 100 KB texts would drown the report.
      EXPECT_TRUE(output == lone)
          << inputs[input_of(t, c)].name << ": " << output.size() << " bytes, "
          << lone.size() << " alone";
    }
  }
#if !defined(_WIN32)
  // The last call was refused: the store holds the header and one input's
  // rescaled lines, those of its lone output.
  const auto* store = static_cast<corvalen_test::StoreType*>(
      library_.Symbol(corvalen_test::kStoreSymbol));
  ASSERT_NE(store, nullptr);
  const auto holds = [&](const std::string& lone) {
    return *store == corvalen_test::LinesOf(lone, leanobj::kPlatformLineEnds);
  };
  EXPECT_EQ(std::count_if(lone_outputs.begin(), lone_outputs.end(), holds), 1)
      << store->size() << " lines in the store";
#endif
}

}  // namespace
