#include "Rescale.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "cpus/Cpus.h"
#include "file/Output.h"

namespace leanobj {

int ThreadsToUse() {
  // The CPUs this thread may run on, not the machine's: a host pinned to
  // two of them would otherwise start a thread for every core it cannot use.
  unsigned cpus = UsableCpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  int threads = cpus == 0            ? 1
                : cpus < kMaxThreads ? static_cast<int>(cpus)
                                     : kMaxThreads;
  if (const char* chosen = std::getenv("CORVALEN_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(chosen, &end, 10);
    if (end != chosen && *end == '\0' && value >= 1 && value <= kMaxThreads)
      threads = static_cast<int>(value);
  }
  return threads;
}

namespace {

// The rescaled model, streamed from the open input.
class RescaledModel final : public OutputSource {
 public:
  RescaledModel(FilePtr& input, float scale, const StreamOptions& options)
      : input_(input), scale_(scale), options_(options) {}

  Outcome WriteTo(ByteSink& sink) override {
    asked_ = true;
    const Outcome streamed = Stream(input_.get(), scale_, options_, sink);
    // Closed before the output is opened or renamed over: they may be one
    // file.
    if (streamed.done()) input_.reset();
    return streamed;
  }

  bool asked() const { return asked_; }

 private:
  FilePtr& input_;
  float scale_;
  StreamOptions options_;
  bool asked_ = false;
};

}  // namespace

Outcome Rescale(const char* in_path, float scale, const char* out_path,
                const RescaleOptions& options, RescaleReport* report) {
  try {
    FileIdentity identity;
    FilePtr input = OpenInput(in_path, &identity);
    if (!input) return FailedAt(Step::kOpenInput);
    if (report != nullptr) report->input = identity;

    StreamOptions stream;
    stream.ends = options.ends;
    stream.threads = options.threads;
    if (options.threads == kThreadsToUse)
      stream.threads = identity.regular && identity.size <= options.segment_size
                           ? 1
                           : ThreadsToUse();
    stream.segment_size = options.segment_size;
    stream.size_hint = identity.size;
    // Only a file on disk has an end to read on to.
    stream.read_on_after_sink_failure = identity.regular;
    RescaledModel model(input, scale, stream);
    OutputOptions output;
    output.force_in_place = options.force_in_place;
    OutputReport written;
    const Outcome outcome = WriteOutput(out_path, model, output, &written);
    if (outcome.done() || outcome.read_failed()) return outcome;
    if (report != nullptr)
      report->input_overwritten =
          written.in_place && written.target == identity;
    // Refused before a byte was made: the read still decides between the
    // two failures, where the input has an end.
    if (!model.asked() && identity.regular && !ReadToEnd(input.get()))
      return FailedAt(Step::kRead);
    return outcome;
  } catch (...) {
    // Only memory running out gets here, and only while reading.
    return Outcome{Step::kRead, ENOMEM};
  }
}

}  // namespace leanobj
