#pragma once
// The global table of trace cache entries (11,776 bytes each) that the
// tracing routines look up and fill; sized at frame start.
#include <cstdint>

inline constexpr uint64_t kTraceCacheEntrySize = 11776;

struct TraceCacheTable {
  void* buffer = nullptr;
  uint64_t count = 0;  // a power of two, or 0
  uint64_t mask = 0;   // count - 1
  uint32_t log2 = 0;

  // Releases the old buffer; for n > 0 commits a cleared buffer of the
  // smallest power of two >= n entries (1,024 when that would overflow).
  // Returns false when the memory was refused (the table is then empty).
  bool Resize(uint64_t n);
  // Returns the buffer to the system and clears the fields.
  void Release() { Resize(0); }
};

extern TraceCacheTable gTraceCacheTable;
