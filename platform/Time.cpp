#include "platform/Time.h"

#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local uint32_t tCachedThreadId = 0;

// The child of a fork has one thread, the one that forked, with a new id.
void ForgetThreadIdInChild() { tCachedThreadId = 0; }

}  // namespace

double GetTimeSeconds() {
  static const double start = MonotonicSeconds();
  return MonotonicSeconds() - start;
}

uint32_t CurrentThreadId() {
  uint32_t id = tCachedThreadId;
  if (id == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
    (void)registered;
    id = static_cast<uint32_t>(gettid());
    tCachedThreadId = id;
  }
  return id;
}

}  // namespace platform
