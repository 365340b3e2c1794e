#include "Rescale.h"

#include <cstdlib>
#include <thread>

#include "Store.h"
#include "file/Files.h"

namespace leanobj {

int ThreadsToUse() {
  const unsigned cores = std::thread::hardware_concurrency();
  int threads = cores == 0 ? 1 : cores < kMaxThreads ? static_cast<int>(cores)
                                                     : kMaxThreads;
  if (const char* cap = std::getenv("CORVALEN_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(cap, &end, 10);
    if (end != cap && *end == '\0' && value >= 1 && value < threads)
      threads = static_cast<int>(value);
  }
  return threads;
}

RescaleResult Rescale(const char* in_path, float scale, const char* out_path,
                      const RescaleOptions& options) {
  if (in_path == nullptr) return RescaleResult::kInputFailed;
  try {
    FilePtr input = OpenInput(in_path);
    if (!input) return RescaleResult::kInputFailed;
    OutputPlan plan = PlanOutput(out_path);
    if (options.force_in_place && plan.way == OutputWay::kReplace)
      plan.way = OutputWay::kInPlace;

    StreamOptions stream;
    stream.ends = options.ends;
    stream.threads = options.threads;
    stream.segment_size = options.segment_size;
    bool read = false;
    bool written = false;
    if (plan.way == OutputWay::kReplace) {
      ReplacingFile file;
      if (file.Create(plan)) {
        const StreamResult outcome = Stream(input.get(), scale, stream, file);
        read = outcome != StreamResult::kReadFailed;
        if (read) {
          input.reset();  // closed before anything is renamed over it
          written = outcome == StreamResult::kDone && file.Commit();
        }
      } else {
        plan.way = OutputWay::kInPlace;  // no new file can be made beside it
      }
    }
    if (plan.way == OutputWay::kInPlace) {
      BlockChain chain;
      const StreamResult outcome = Stream(input.get(), scale, stream, chain);
      read = outcome != StreamResult::kReadFailed;
      if (read) {
        input.reset();  // closed before the output opens: they may be one
        OutputFile file;
        const bool sent = file.Open(out_path) && chain.WriteTo(file);
        written = file.Close() && sent;
      }
    } else if (plan.way == OutputWay::kRefuse) {
      read = ReadToEnd(input.get());
    }
    if (!read) return RescaleResult::kInputFailed;
    if (written) return RescaleResult::kWritten;
    input.reset();
    if (options.fill_store_on_output_failure)
      ReadOBJ(in_path, scale, options.ends);
    return RescaleResult::kOutputFailed;
  } catch (...) {
    // Only memory running out gets here, and only while reading.
    return RescaleResult::kInputFailed;
  }
}

}  // namespace leanobj
