// A thread of the library's own on a stack of a chosen size: std::thread
// takes the platform's default (8 MB of address space on Linux, 1 MB on
// Windows), which a host near the end of its address space may not have for
// each of ten helpers. ThreadPosix.cpp and ThreadWindows.cpp keep this
// contract; one is compiled per build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace leanobj {

class Thread {
 public:
  using Routine = void (*)(void* context);

  Thread() = default;
  // Joined before it goes (Join), and never moved while it runs: the new
  // thread starts from this object.
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs routine(context) on a new thread whose stack holds `stack_size`
  // bytes (more where the platform wants more), with every signal blocked.
  // False when no thread can be had; nothing is allocated on the heap.
  bool Start(Routine routine, void* context, std::size_t stack_size);
  // Waits for the thread started last to end, and frees its stack.
  void Join();

  // The platform's handle, as bytes: a thread and its stack.
  static constexpr std::size_t kHandleSize = 4 * sizeof(std::uintptr_t);

 private:
  Routine routine_ = nullptr;
  void* context_ = nullptr;
  alignas(std::uintptr_t) unsigned char handle_[kHandleSize] = {};

  // The platform's entry point, with this object as its argument.
  friend struct ThreadEntry;
};

}  // namespace leanobj
