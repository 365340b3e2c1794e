// Writes a deterministic OBJ model of the kind a sculpting program exports:
//   generate OUT [sculpt|vertices|crlf] [VERTICES]
// sculpt: v lines with six decimals, as many vt lines, quad faces
// f a/b c/d e/f g/h, a few g, usemtl, mtllib and comment lines.
// vertices: v lines only. crlf: the sculpt model with CR LF line ends.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// xorshift64*: the same sequence on every machine and library.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // A number with six decimals in [-range, range), as text.
  void Decimal(char*& out, int range) {
    const std::int64_t micro =
        static_cast<std::int64_t>(
            Next() % (static_cast<std::uint64_t>(range) * 2000000u)) -
        static_cast<std::int64_t>(range) * 1000000;
    const std::uint64_t a =
        static_cast<std::uint64_t>(micro < 0 ? -micro : micro);
    out += std::sprintf(out, "%s%" PRIu64 ".%06" PRIu64, micro < 0 ? "-" : "",
                        a / 1000000, a % 1000000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: generate OUT [sculpt|vertices|crlf] [VERTICES]\n");
    return 64;
  }
  const std::string kind = argc > 2 ? argv[2] : "sculpt";
  const long vertices = argc > 3 ? std::atol(argv[3]) : 1000000;
  const char* eol = kind == "crlf" ? "\r\n" : "\n";
  const bool faces = kind != "vertices";
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  static char buffer[1 << 16];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  Random random;
  char line[256];
  auto put = [&](const char* text) {
    std::fputs(text, out);
    std::fputs(eol, out);
  };

  put("# Exported by a sculpting program");
  put("# 1 subtool, 1 polygroup per 250000 faces");
  if (faces) put("mtllib sculpt.mtl");
  put("g sculpt");
  for (long i = 0; i < vertices; ++i) {
    char* p = line;
    p += std::sprintf(p, "v ");
    random.Decimal(p, 50);
    *p++ = ' ';
    random.Decimal(p, 50);
    *p++ = ' ';
    random.Decimal(p, 50);
    *p = '\0';
    put(line);
  }
  if (faces) {
    for (long i = 0; i < vertices; ++i) {
      char* p = line;
      p += std::sprintf(p, "vt ");
      random.Decimal(p, 1);
      *p++ = ' ';
      random.Decimal(p, 1);
      *p = '\0';
      put(line);
    }
    put("usemtl clay");
    for (long i = 0; i < vertices; ++i) {
      if (i % 250000 == 0) {
        std::snprintf(line, sizeof line, "g polygroup_%ld", i / 250000);
        put(line);
      }
      long v[4];
      for (long& index : v)
        index = 1 + static_cast<long>(random.Next() %
                                      static_cast<std::uint64_t>(vertices));
      std::snprintf(line, sizeof line, "f %ld/%ld %ld/%ld %ld/%ld %ld/%ld",
                    v[0], v[0], v[1], v[1], v[2], v[2], v[3], v[3]);
      put(line);
    }
  }
  put("# end");
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
