#pragma once
// Base of objects that live in slab blocks of a ThreadAllocatorArray.
//
//   auto* t = new (textureArray) TracerTextureImg(...);   // null when out of memory
//   delete t;                                             // SmallBlockFree
//
// The deleting destructor frees through the page header, so the object need
// not remember its array. An object larger than the array's block size is
// refused (null) rather than written past its block. Plain `new` is not
// available: its block would not be a slab block.
#include <cstddef>
#include <new>

#include "shared/memory/ThreadAllocator.h"

class poolmemObject {
 public:
  virtual ~poolmemObject() = default;

  static void* operator new(size_t size, ThreadAllocatorArray& array) noexcept {
    if (size > array.blockSize) return nullptr;
    return ThreadAllocAlloc(&array);
  }
  // Construction into a block taken otherwise (ThreadAllocAllocN).
  static void* operator new(size_t, void* block) noexcept { return block; }
  static void* operator new(size_t) = delete;
  static void* operator new[](size_t) = delete;

  static void operator delete(void* block) noexcept { SmallBlockFree(block); }
  // Used when a constructor throws.
  static void operator delete(void* block, ThreadAllocatorArray&) noexcept { SmallBlockFree(block); }
  static void operator delete(void*, void*) noexcept {}
};
