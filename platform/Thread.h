#pragma once
// Processors, affinity and priority of threads.
#include <cstdint>

namespace platform {

// Processors the calling thread may run on (its affinity set); at least 1.
int AvailableProcessorCount();

// The id of the index-th processor of that set, index taken modulo the set's
// size (negative indexes count from the end); -1 if the set cannot be read.
int AllowedProcessor(int index);

// Pins the calling thread to one processor of its affinity set for the life
// of the object, then gives the thread its previous set back. A processor
// outside the set (or beyond 1,023) is refused and nothing changes. Use it on
// the thread that made it.
class ScopedThreadAffinity {
 public:
  explicit ScopedThreadAffinity(int processor);
  ~ScopedThreadAffinity();
  ScopedThreadAffinity(const ScopedThreadAffinity&) = delete;
  ScopedThreadAffinity& operator=(const ScopedThreadAffinity&) = delete;

  bool pinned() const { return pinned_; }

 private:
  alignas(8) unsigned char saved_[128];  // the previous set (a cpu_set_t)
  bool pinned_ = false;
};

// The nice value of the calling thread (-20 highest to 19 lowest priority).
int CurrentThreadNice();

// Sets the nice value of the calling thread only. Best effort: raising the
// priority needs a privilege the process may lack; false when refused.
bool SetCurrentThreadNice(int nice);

// Moves the calling thread below (relative < 0) or above (relative > 0)
// normal priority for the life of the object and restores it afterwards, as
// far as the system allows; 0 leaves the priority alone.
class ScopedThreadPriority {
 public:
  static constexpr int kBelowNormalNice = 5;
  static constexpr int kAboveNormalNice = -5;

  explicit ScopedThreadPriority(int relative);
  ~ScopedThreadPriority();
  ScopedThreadPriority(const ScopedThreadPriority&) = delete;
  ScopedThreadPriority& operator=(const ScopedThreadPriority&) = delete;

  bool applied() const { return applied_; }

 private:
  int previous_ = 0;
  bool applied_ = false;
};

}  // namespace platform
