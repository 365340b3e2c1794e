// Scratch files for tests: each test gets a fresh folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#endif

// Tests that cap a child's memory are skipped under the sanitizers, which
// reserve more address space than any cap (and ThreadSanitizer's allocator
// ends the process when memory runs out).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVALEN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVALEN_UNDER_SANITIZER 1
#endif
#endif

namespace corvalen_test {

namespace fs = std::filesystem;

// A float's bit pattern: results and texts are checked to the bit.
inline std::uint32_t BitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The float of a bit pattern.
inline float FloatOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The output's first line and every line's end, as a host sees them.
inline const std::string kHostHeaderLine =
    "# Resized by Corvalen plugin for ZBrush";
#if defined(_WIN32)
inline const std::string kHostLineEnd = "\r\n";
#else
inline const std::string kHostLineEnd = "\n";
#endif

#if defined(__linux__)
// Caps this process's address space at what it maps now plus `headroom`
// (for a forked child that is to run out of memory). False if it cannot.
inline bool CapAddressSpace(std::size_t headroom) {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit cap{};
  getrlimit(RLIMIT_AS, &cap);
  cap.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
      headroom;
  return pages != 0 && setrlimit(RLIMIT_AS, &cap) == 0;
}

// Whether a cap set by CapAddressSpace is enforced: qemu-user accepts the
// call and ignores it, as its own mappings share the address space. Tried in
// a child, which maps far beyond a small cap.
inline bool AddressSpaceCapHolds() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!CapAddressSpace(16 << 20)) _exit(1);
    void* block = mmap(nullptr, std::size_t{256} << 20, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _exit(block == MAP_FAILED ? 0 : 2);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
// Which of this process's descriptors a program started now would inherit,
// as that program lists them.
inline std::string InheritedDescriptors() {
  std::string listing;
  if (std::FILE* child = popen("ls -l /proc/self/fd/ 2>&1", "r")) {
    char buffer[512];
    for (std::size_t got;
         (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
      listing.append(buffer, got);
    pclose(child);
  }
  return listing;
}

#endif

#if defined(__linux__)
// Skips a test that needs an address-space cap where the cap does not hold
// (an emulator such as qemu-user accepts the limit and ignores it).
#define CORVALEN_SKIP_WITHOUT_ADDRESS_SPACE_CAP()                         \
  if (!corvalen_test::AddressSpaceCapHolds())                             \
  GTEST_SKIP() << "an address-space cap does not hold here (an emulator " \
                  "ignores it)"
#endif

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder named after the running test, emptied at the start.
// Says which rows of a table test could not be run here (in the test's
// output, and as its property "rows_not_run"), without marking the rows
// that ran as skipped; true when none of its `rows` ran, for the test to
// skip as a whole.
inline bool ReportRowsNotRun(const std::vector<std::string>& not_run,
                             std::size_t rows) {
  if (not_run.empty()) return false;
  std::string text;
  for (const std::string& row : not_run) text += "\n  " + row;
  ::testing::Test::RecordProperty("rows_not_run", text);
  std::printf("rows not run here (%zu of %zu):%s\n", not_run.size(), rows,
              text.c_str());
  return not_run.size() == rows;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised tests have "/" in their names
    dir_ = fs::current_path() / "scratch" / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A path in the folder, as a narrow string for the C interfaces.
  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }
  fs::path dir_;
};

}  // namespace corvalen_test
