// A scratch folder for tests that use the line store directly: the store is
// emptied after each test, so no test sees another's lines.
#pragma once

#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"

namespace corvalen_test {

class StoreTest : public ScratchTest {
 protected:
  void TearDown() override {
    inOBJ.clear();
    ScratchTest::TearDown();
  }
};

}  // namespace corvalen_test
