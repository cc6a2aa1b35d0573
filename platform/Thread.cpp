#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Time.h"

namespace platform {
namespace {

static_assert(sizeof(cpu_set_t) == 128, "the saved set is a cpu_set_t");

bool GetAllowed(cpu_set_t& set) {
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int AvailableProcessorCount() {
  cpu_set_t set;
  if (!GetAllowed(set)) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int AllowedProcessor(int index) {
  cpu_set_t set;
  if (!GetAllowed(set)) return -1;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return -1;
  int k = index % n;
  if (k < 0) k += n;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set) && k-- == 0) return cpu;
  }
  return -1;
}

ScopedThreadAffinity::ScopedThreadAffinity(int processor) {
  cpu_set_t previous;
  if (processor < 0 || processor >= CPU_SETSIZE || !GetAllowed(previous)) return;
  if (!CPU_ISSET(processor, &previous)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
  std::memcpy(saved_, &previous, sizeof previous);
  pinned_ = true;
}

ScopedThreadAffinity::~ScopedThreadAffinity() {
  if (!pinned_) return;
  cpu_set_t previous;
  std::memcpy(&previous, saved_, sizeof previous);
  pthread_setaffinity_np(pthread_self(), sizeof previous, &previous);
}

int CurrentThreadNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  return errno == 0 ? nice : 0;
}

bool SetCurrentThreadNice(int nice) {
  // On Linux a thread id names one thread here, not the whole process.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), nice) == 0;
}

ScopedThreadPriority::ScopedThreadPriority(int relative) {
  if (relative == 0) return;
  previous_ = CurrentThreadNice();
  // Never move the other way: a thread already lower stays where it is.
  const int target = relative < 0 ? (previous_ > kBelowNormalNice ? previous_ : kBelowNormalNice)
                                  : (previous_ < kAboveNormalNice ? previous_ : kAboveNormalNice);
  if (target != previous_) applied_ = SetCurrentThreadNice(target);
}

ScopedThreadPriority::~ScopedThreadPriority() {
  // Going back up from below normal is refused without privilege (EPERM); the
  // thread then stays low, which is harmless.
  if (applied_) SetCurrentThreadNice(previous_);
}

}  // namespace platform
