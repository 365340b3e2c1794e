// corvalen: a command-line host for the Corvalen library. It loads the
// library by path and calls its routines by name, as a host application does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PluginLibrary.h"

namespace {

constexpr int kUsageError = 64;

const char kUsage[] =
    "usage: corvalen [--library PATH] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  scale IN FACTOR OUT   rescale the OBJ model IN by FACTOR into OUT\n"
    "  delete PATH           delete the file PATH\n"
    "  version               print the library's version\n"
    "\n"
    "options:\n"
    "  --library PATH        the library to load (default: the one beside\n"
    "                        this program)\n"
    "  --help                print this text\n"
    "\n"
    "exit status: 0 done; 1 input not read (scale) or file not deleted;\n"
    "2 output not written; 64 usage error\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "corvalen: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

// FACTOR is any number strtod takes in the C locale (this program never
// changes its locale), with nothing after it.
bool ParseFactor(const char* text, double& factor) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  factor = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library_path;
  std::size_t i = 0;
  while (i < args.size() && args[i].rfind("--", 0) == 0) {
    if (args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[i] == "--library") {
      if (i + 1 == args.size()) return UsageError("--library needs a PATH");
      library_path = args[i + 1];
      i += 2;
      continue;
    }
    return UsageError("unknown option '" + args[i] + "'");
  }
  if (i == args.size()) return UsageError("no command given");
  const std::string command = args[i];
  const std::vector<std::string> operands(args.begin() + i + 1, args.end());

  std::size_t wanted;
  if (command == "scale") {
    wanted = 3;
  } else if (command == "delete") {
    wanted = 1;
  } else if (command == "version") {
    wanted = 0;
  } else {
    return UsageError("unknown command '" + command + "'");
  }
  if (operands.size() != wanted)
    return UsageError("'" + command + "' takes " + std::to_string(wanted) +
                      " argument(s)");
  double factor = 0;
  if (command == "scale" && !ParseFactor(operands[1].c_str(), factor))
    return UsageError("FACTOR '" + operands[1] + "' is not a number");

  if (library_path.empty()) library_path = corvalen::DefaultLibraryPath();
  corvalen::PluginLibrary library(library_path);
  if (!library.loaded())
    return UsageError("cannot load the library '" + library_path + "'");

  if (command == "version") {
    const auto version = library.Find<corvalen::VersionFn>("Version");
    if (version == nullptr) return UsageError("the library lacks Version");
    std::printf("%.2g\n", static_cast<double>(version()));
    return 0;
  }
  if (command == "delete") {
    const auto file_delete = library.Find<corvalen::FileDeleteFn>("FileDelete");
    if (file_delete == nullptr)
      return UsageError("the library lacks FileDelete");
    if (file_delete(operands[0].c_str()) == 0.0f) return 0;
    std::fprintf(stderr, "corvalen: cannot delete '%s'\n", operands[0].c_str());
    return 1;
  }
  const auto scale =
      library.Find<corvalen::ScaleOBJModelFn>("ScaleOBJModel");
  if (scale == nullptr) return UsageError("the library lacks ScaleOBJModel");
  const float result =
      scale(operands[0].c_str(), factor, operands[2].c_str());
  if (result == 0.0f) return 0;
  if (result == -1.0f) {
    std::fprintf(stderr, "corvalen: cannot read the input file '%s'\n",
                 operands[0].c_str());
    return 1;
  }
  if (result == -2.0f) {
    std::fprintf(stderr, "corvalen: cannot write the output file '%s'\n",
                 operands[2].c_str());
    return 2;
  }
  std::fprintf(stderr, "corvalen: unexpected result %g\n",
               static_cast<double>(result));
  return 70;
}
