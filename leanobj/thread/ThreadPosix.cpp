// Threads on POSIX: pthread_create on a stack of the library's own, mapped
// here and unmapped at the join. (A stack the system maps itself stays
// cached in the process after the join; a call that ran short of memory
// ends its helpers to have their stacks' address space back.)
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Thread.h"

namespace leanobj {

struct ThreadEntry {
  static void* Run(void* self) {
    Thread& thread = *static_cast<Thread*>(self);
    thread.routine_(thread.context_);
    return nullptr;
  }
};

namespace {

// What the handle's bytes hold: the thread, and its stack's mapping (a
// guard page below the stack itself).
struct Handle {
  pthread_t thread;
  void* mapping;
  std::size_t mapped;
};
static_assert(sizeof(Handle) <= Thread::kHandleSize,
              "the handle fits the handle's bytes");

}  // namespace

bool Thread::Start(Routine routine, void* context, std::size_t stack_size) {
  routine_ = routine;
  context_ = context;
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size)
                                         : std::size_t(4096);
  // PTHREAD_STACK_MIN is the least a system takes; whole pages.
  if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN))
    stack_size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  stack_size = (stack_size + page - 1) / page * page;
  Handle handle{};
  handle.mapped = stack_size + page;
  handle.mapping = mmap(nullptr, handle.mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (handle.mapping == MAP_FAILED) return false;
  char* const base = static_cast<char*>(handle.mapping);
  pthread_attr_t attributes;
  bool started = mprotect(base, page, PROT_NONE) == 0 &&
                 pthread_attr_init(&attributes) == 0;
  if (started) {
    started = pthread_attr_setstack(&attributes, base + page, stack_size) == 0;
    // The host's signals go to the host's threads: the new thread starts
    // with every signal blocked (it inherits the mask it is created under).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started = started && pthread_create(&handle.thread, &attributes,
                                        &ThreadEntry::Run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    munmap(handle.mapping, handle.mapped);
    return false;
  }
  std::memcpy(handle_, &handle, sizeof handle);
  return true;
}

void Thread::Join() {
  Handle handle;
  std::memcpy(&handle, handle_, sizeof handle);
  pthread_join(handle.thread, nullptr);
  munmap(handle.mapping, handle.mapped);
}

}  // namespace leanobj
