#pragma once
// A buffer from virtual memory that a record may or may not own.
#include <cstdint>

struct OwnedBuffer {
  void* buffer = nullptr;
  uint64_t word = 0;
  uint32_t owned = 0;
};

// Returns the buffer to the system when both the pointer and the flag are
// non-zero, then clears the pointer and the flag.
void FreeBufferIfOwned(OwnedBuffer* record);
