// Threads come and go in the host's process; the library keeps no
// per-thread state and its entry routine accepts every notification.
#include <gtest/gtest.h>

#include <thread>

#include "StoreTest.h"
#include "TestFiles.h"
#include "leanobj/LeanOBJ.h"
#include "leanobj/Store.h"

#if defined(_WIN32)
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
#endif

namespace {

class Lifetime : public corvalen_test::StoreTest {};

TEST_F(Lifetime, ThreadsBetweenReadAndWriteLeaveTheStoreAlone) {
  corvalen_test::WriteBytes(Path("in.obj"), "v 1 2 3\ng a\n");
  ASSERT_TRUE(LeanReadOBJ(Path("in.obj").c_str(), 2));
  const std::vector<std::string> read = inOBJ;
#if defined(_WIN32)
  for (const DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH})
    EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE) << reason;
#endif
  std::thread([] {}).join();
  EXPECT_EQ(inOBJ, read);
  EXPECT_TRUE(LeanWriteOBJ(Path("out.obj").c_str()));
}

#if defined(_WIN32)
TEST(EntryRoutine, AcceptsEveryNotification) {
  for (const DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH,
                             DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
    EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE) << reason;
}
#endif

}  // namespace
