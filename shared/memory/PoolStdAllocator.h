#pragma once
// A standard-container allocator on the global pool, for the containers the
// core keeps. Blocks are 64-byte aligned; a refused allocation throws
// std::bad_alloc as containers expect.
#include <cstddef>
#include <cstdint>
#include <new>

#include "shared/memory/Pool.h"

template <class T>
class PoolStdAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= kPoolHeaderSize, "pool blocks are 64-byte aligned");

  constexpr PoolStdAllocator() noexcept = default;
  template <class U>
  constexpr PoolStdAllocator(const PoolStdAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > kPoolMaxRequest / sizeof(T)) throw std::bad_alloc();
    void* p = PoolAllocGlobal(static_cast<uint64_t>(n) * sizeof(T), 0);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { PoolFreeIfAny(p); }

  template <class U>
  bool operator==(const PoolStdAllocator<U>&) const noexcept {
    return true;
  }
};
