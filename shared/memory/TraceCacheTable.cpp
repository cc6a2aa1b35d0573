#include "shared/memory/TraceCacheTable.h"

#include <bit>

#include "platform/VirtualMemory.h"

constinit TraceCacheTable gTraceCacheTable{};

bool TraceCacheTable::Resize(uint64_t n) {
  platform::VirtualRelease(buffer);
  buffer = nullptr;
  count = 0;
  mask = 0;
  log2 = 0;
  if (n == 0) return true;
  if (n > (uint64_t{1} << 63)) n = 1024;
  uint64_t entries = std::bit_ceil(n);
  // A count whose byte size does not fit is refused, not wrapped.
  if (entries > UINT64_MAX / kTraceCacheEntrySize) return false;
  // Committed memory is zero-filled: that is the cleared state.
  void* p = platform::VirtualAllocCommit(entries * kTraceCacheEntrySize);
  if (p == nullptr) return false;
  buffer = p;
  count = entries;
  mask = entries - 1;
  log2 = static_cast<uint32_t>(std::countr_zero(entries));
  return true;
}
