// The straightforward standard-streams rescale a C++ programmer would write,
// kept as the benchmark's baseline:  streams_baseline IN FACTOR OUT
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: streams_baseline IN FACTOR OUT\n";
    return 64;
  }
  const float factor = static_cast<float>(std::strtod(argv[2], nullptr));
  std::vector<std::string> lines{"# Resized by Corvalen plugin for ZBrush"};
  {
    // The block closes the input before the output is opened, so IN and OUT may be the same file.
    std::ifstream in(argv[1]);
    if (!in) return 1;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= 2 && line[0] == 'v' && line[1] == ' ') {
        std::istringstream fields(line);
        char marker;
        float x = 0, y = 0, z = 0;
        fields >> marker >> x >> y >> z;
        // A factor that is zero, negative or NaN leaves the numbers unscaled, though the line is
        // still rewritten.
        if (factor > 0) {
          x *= factor;
          y *= factor;
          z *= factor;
        }
        // A new stream prints six significant digits, so 12.3456789 becomes 12.3457; anything
        // after Z is dropped.
        std::ostringstream text;
        text << "v " << x << ' ' << y << ' ' << z;
        line = text.str();
      }
      lines.push_back(line);
    }
  }
  std::ofstream out(argv[3]);
  if (!out) return 2;
  for (const std::string& line : lines) out << line << std::endl;
  return 0;
}
