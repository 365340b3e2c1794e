// Threads on POSIX: pthread_create with a stack size set in its attributes.
#include <pthread.h>
#include <signal.h>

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

static_assert(sizeof(pthread_t) <= 2 * sizeof(std::uintptr_t),
              "a pthread_t fits the handle's bytes");

pthread_t HandleOf(const unsigned char* bytes) {
  pthread_t handle;
  std::memcpy(&handle, bytes, sizeof handle);
  return handle;
}

}  // namespace

bool Thread::Start(Routine routine, void* context, std::size_t stack_size) {
  routine_ = routine;
  context_ = context;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // PTHREAD_STACK_MIN is the least a system takes; a size it refuses (not
  // a multiple of its page size, on some) is rounded up by it or refused,
  // and then the default stands.
  if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN))
    stack_size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attributes, stack_size);
  // The host's signals go to the host's threads: the new thread starts
  // with every signal blocked (it inherits the mask it is created under).
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t handle;
  const bool started =
      pthread_create(&handle, &attributes, &ThreadEntry::Run, this) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (started) std::memcpy(handle_, &handle, sizeof handle);
  return started;
}

void Thread::Join() { pthread_join(HandleOf(handle_), nullptr); }

}  // namespace leanobj
