#pragma once
// Base for classes whose objects live on the global pool: new and delete go
// to PoolAlloc and PoolFree. As with the pool itself, new raises no
// exception: a refused allocation gives a null pointer and no object.
#include <cstddef>
#include <new>

#include "shared/memory/Pool.h"

class PoolHeapObject {
 public:
  static void* operator new(size_t size) noexcept { return PoolAllocGlobal(size, 0); }
  static void* operator new[](size_t size) noexcept { return PoolAllocGlobal(size, 0); }
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void* p) noexcept { PoolFreeIfAny(p); }
  static void operator delete[](void* p) noexcept { PoolFreeIfAny(p); }
  static void operator delete(void*, void*) noexcept {}
};
