// Threads on Windows: _beginthreadex (the C runtime's own start, so that
// its per-thread state is set up and freed), its stack size a reservation
// rather than the memory committed at the start; the system frees the
// stack as the thread ends.
#include <windows.h>
#include <process.h>

#include <cstring>

#include "Thread.h"

namespace leanobj {

struct ThreadEntry {
  static unsigned __stdcall Run(void* self) {
    Thread& thread = *static_cast<Thread*>(self);
    thread.routine_(thread.context_);
    return 0;
  }
};

namespace {

static_assert(sizeof(HANDLE) <= Thread::kHandleSize,
              "a HANDLE fits the handle's bytes");

HANDLE HandleOf(const unsigned char* bytes) {
  HANDLE handle;
  std::memcpy(&handle, bytes, sizeof handle);
  return handle;
}

}  // namespace

// Windows delivers no signals to threads: nothing to block.
bool Thread::Start(Routine routine, void* context, std::size_t stack_size) {
  routine_ = routine;
  context_ = context;
  const std::uintptr_t started = _beginthreadex(
      nullptr, static_cast<unsigned>(stack_size), &ThreadEntry::Run, this,
      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(started);
  std::memcpy(handle_, &handle, sizeof handle);
  return true;
}

void Thread::Join() {
  const HANDLE handle = HandleOf(handle_);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

}  // namespace leanobj
