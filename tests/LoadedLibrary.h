// The shipped library loaded by path, as a host loads it, for tests that call
// it the way a host does: from its own threads and in its own float state.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "tools/PluginLibrary.h"

namespace corvalen_test {

inline std::string LibraryPath() {
  const char* path = std::getenv("CORVALEN_LIBRARY");
  return path != nullptr ? path : corvalen::DefaultLibraryPath();
}

// The output of these lines: the header line and each line, each followed
// by a line end.
inline std::string OutputOf(std::initializer_list<std::string> lines) {
  std::string text = kHostHeaderLine + kHostLineEnd;
  for (const std::string& line : lines) text += line + kHostLineEnd;
  return text;
}

#if !defined(_WIN32)
// The Unix library also exports its line store.
using StoreType = std::vector<std::string>;
inline constexpr char kStoreSymbol[] = "_Z5inOBJB5cxx11";
#endif

class LoadedLibraryTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_TRUE(library_.loaded()) << LibraryPath();
    scale_ = library_.Find<corvalen::ScaleOBJModelFn>("ScaleOBJModel");
    ASSERT_NE(scale_, nullptr);
  }

  corvalen::PluginLibrary library_{LibraryPath()};
  corvalen::ScaleOBJModelFn scale_ = nullptr;
};

}  // namespace corvalen_test
