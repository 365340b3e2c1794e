// corvalen: a command-line host for the Corvalen library. It loads the
// library by path and calls its routines by name, as a host application does.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "PluginLibrary.h"

#ifndef CORVALEN_HOST_VERSION
// Used when the build defines no version; only --version prints it.
#define CORVALEN_HOST_VERSION "unknown"
#endif

namespace {

// Also returned when the library can't be loaded or lacks a routine, which keeps 1 and 2 for calls
// that were made and failed. The numbers are repeated in kUsage and must change with it.
constexpr int kUsageError = 64;
constexpr int kUnexpectedResult = 70;

const char kUsage[] =
    "usage: corvalen [--library PATH] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  scale IN FACTOR OUT   rescale the OBJ model IN by FACTOR into OUT\n"
    "  delete PATH           delete the file PATH\n"
    "  version               print the library's version\n"
    "  help                  print this text\n"
    "\n"
    "options:\n"
    "  --library PATH        the library to load (default: the one beside\n"
    "                        this program, else ../lib/ from it)\n"
    "  --version             print the library's and this program's versions\n"
    "  -h, --help            print this text\n"
    "\n"
    "exit status: 0 done; 1 input not read (scale) or file not deleted;\n"
    "2 output not written; 64 usage error; 70 the library returned a result\n"
    "it never returns\n";

// Returns the status so that main can report and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "corvalen: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

// FACTOR is any number strtod takes in the C locale (this program never
// changes its locale), with nothing after it.
bool ParseFactor(const char* text, double& factor) {
  if (*text == '\0') return false;
  char* end = nullptr;
  factor = std::strtod(text, &end);
  // The first test refuses text with no number at all, the second a number with something after
  // it: "2x" stops at the x. "inf" passes, as strtod takes it.
  return end != text && *end == '\0';
}

bool IsFile(const std::string& path) {
  // stat follows symbolic links, so a link to a library counts. A path that can't be examined
  // counts as no file.
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Beside the program (the build tree, the Windows layout), else in the lib
// folder next to its bin folder (the installed Unix layout).
std::string FindDefaultLibrary() {
  const std::string beside = corvalen::DefaultLibraryPath();
  if (IsFile(beside)) return beside;
  const std::string installed =
      corvalen::ExecutableFolder() + "../lib/" + corvalen::kLibraryFileName;
  // With neither file there, the path beside the program is returned, so the load error names that
  // one.
  return IsFile(installed) ? installed : beside;
}

// The reason the library left in errno, in the system's words; empty when
// it gave none.
std::string ReasonGiven(int error) {
  // Takes a saved copy of errno, since calls made on the way here could change the original.
  return error == 0 ? std::string() : std::string(std::strerror(error));
}

int Failure(int status, const char* what, const std::string& path,
            const std::string& reason) {
  if (reason.empty())
    std::fprintf(stderr, "corvalen: %s '%s'\n", what, path.c_str());
  else
    std::fprintf(stderr, "corvalen: %s '%s': %s\n", what, path.c_str(),
                 reason.c_str());
  return status;
}

}  // namespace

// The whole command line is checked before the library is loaded, so help and usage errors work
// without one. Each command then looks up just the routine it needs.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library_path;
  std::size_t i = 0;
  bool show_versions = false;
  // Options end at the first word without a leading dash. Words after the command are operands
  // even with a dash, which lets a negative FACTOR through: in "scale a.obj -1 b.obj" the loop
  // stops at "scale".
  while (i < args.size() && args[i].rfind("-", 0) == 0) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[i] == "--version") {
      show_versions = true;
      ++i;
      continue;
    }
    if (args[i] == "--library") {
      if (i + 1 == args.size()) return UsageError("--library needs a PATH");
      library_path = args[i + 1];
      // Steps over the option and its value. A later --library replaces an earlier one.
      i += 2;
      continue;
    }
    return UsageError("unknown option '" + args[i] + "'");
  }
  if (show_versions && i != args.size())
    return UsageError("--version takes no command");
  if (i == args.size() && !show_versions) return UsageError("no command given");
  // args[i] exists here: without --version, an exhausted list has already returned.
  const std::string command = show_versions ? "version" : args[i];
  // With --version, i equals args.size(), so begin + i + 1 would lie past the end; the range from
  // end to end gives no operands instead.
  const std::vector<std::string> operands(
      show_versions ? args.end()
                    : args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
      args.end());

  // Set by each branch below that doesn't return.
  std::size_t wanted;
  if (command == "help") {
    if (!operands.empty()) return UsageError("'help' takes no argument");
    std::fputs(kUsage, stdout);
    return 0;
  }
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

  // An empty PATH given to --library counts as none and also gets the default.
  if (library_path.empty()) library_path = FindDefaultLibrary();
  // Must outlive the routines found in it: its destructor unloads the library when main returns.
  corvalen::PluginLibrary library(library_path);
  if (!library.loaded())
    return UsageError("cannot load the library '" + library_path + "'");

  if (command == "version") {
    const auto version = library.Find<corvalen::VersionFn>("Version");
    if (version == nullptr) return UsageError("the library lacks Version");
    if (show_versions) {
      std::printf("corvalen %s\nlibrary %.2g (%s)\n", CORVALEN_HOST_VERSION,
                  static_cast<double>(version()), library_path.c_str());
    } else {
      std::printf("%.2g\n", static_cast<double>(version()));
    }
    return 0;
  }
  if (command == "delete") {
    const auto file_delete = library.Find<corvalen::FileDeleteFn>("FileDelete");
    if (file_delete == nullptr)
      return UsageError("the library lacks FileDelete");
    // Clears what earlier calls left, such as a failed stat while looking for the library, so a
    // nonzero value afterwards isn't theirs.
    errno = 0;
    if (file_delete(operands[0].c_str()) == corvalen::kSuccess) return 0;
    // Saved at once, before building the message's strings can change it.
    const int error = errno;
    return Failure(1, "cannot delete", operands[0], ReasonGiven(error));
  }
  const auto scale = library.Find<corvalen::ScaleOBJModelFn>("ScaleOBJModel");
  if (scale == nullptr) return UsageError("the library lacks ScaleOBJModel");
  // The library says why a call failed in errno, as the C library's calls
  // do.
  errno = 0;
  const float result = scale(operands[0].c_str(), factor, operands[2].c_str());
  const int error = errno;
  // The status follows the file at fault: 1 names IN, 2 names OUT. A result that matches none of
  // the three constants is printed as a number and ends in 70.
  if (result == corvalen::kSuccess) return 0;
  if (result == corvalen::kInputFailed)
    return Failure(1, "cannot read the input file", operands[0],
                   ReasonGiven(error));
  if (result == corvalen::kOutputFailed)
    return Failure(2, "cannot write the output file", operands[2],
                   ReasonGiven(error));
  std::fprintf(stderr, "corvalen: unexpected result %g\n",
               static_cast<double>(result));
  return kUnexpectedResult;
}
