// The reader and the writer on arbitrary bytes: the output has one line more
// than the input, starts with the header, and every line that is not a
// vertex line comes back byte for byte; under both line-end rules. The
// streaming rescale writes the same bytes. (Several threads are left to the
// tests and ThreadSanitizer: starting threads is slow under the fuzzer.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "leanobj/LeanOBJ.h"
#include "leanobj/line/VertexLine.h"
#include "leanobj/Rescale.h"
#include "leanobj/Store.h"

namespace {

using leanobj::LineEnds;

// Reference splitting, written plainly: LF ends a line; under CR LF a CR
// right before the LF goes with it.
std::vector<std::string> Lines(const std::string& bytes, bool crlf) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (const char c : bytes) {
    if (c == '\n') {
      if (crlf && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/corvalen-fuzz.XXXXXX";
    const char* made = mkdtemp(name);
    Check(made != nullptr, "scratch folder");
    return std::string(made);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string in_path = Folder() + "/in.obj";
  const std::string out_path = Folder() + "/out.obj";
  {
    std::ofstream out(in_path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  for (const bool crlf : {false, true}) {
    const LineEnds ends = crlf ? LineEnds::CrLf : LineEnds::Lf;
    Check(leanobj::ReadOBJ(inOBJ, in_path.c_str(), 2.0f, ends), "read");
    Check(leanobj::WriteOBJ(inOBJ, out_path.c_str(), ends), "write");
    Check(inOBJ.empty(), "store emptied");
    const std::string output = Slurp(out_path);
    const std::string end = crlf ? "\r\n" : "\n";
    Check(output.size() >= end.size() &&
              output.compare(output.size() - end.size(), end.size(), end) == 0,
          "output ends with a line end");
    const std::vector<std::string> in = Lines(input, crlf);
    const std::vector<std::string> out = Lines(output, crlf);
    Check(out.size() == in.size() + 1, "one line more");
    Check(out[0] == leanobj::kHeaderLine, "header first");
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (leanobj::IsVertexLine(in[i]))
        Check(out[i + 1] == leanobj::RewrittenVertexLine(in[i], 2.0f), "vertex line");
      else
        Check(out[i + 1] == in[i], "other line byte for byte");
    }
    // The streaming rescale in segments of a few bytes, which put every
    // seam somewhere in a short input, into a new file or in place.
    leanobj::RescaleOptions options;
    options.ends = ends;
    options.threads = 1;
    options.segment_size = 1 + size % 61;
    options.force_in_place = size % 2 == 1;
    Check(leanobj::Rescale(in_path.c_str(), 2.0f, out_path.c_str(), options)
              .done(),
          "streamed");
    Check(Slurp(out_path) == output, "streamed bytes as the store's");
  }
  return 0;
}
