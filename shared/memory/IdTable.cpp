#include "shared/memory/IdTable.h"

#include <bit>
#include <cstring>

#include "platform/VirtualMemory.h"

namespace {
void Refill(IdTable* table) {
  if (table->entries != nullptr)
    std::memset(table->entries, 0xFF, static_cast<size_t>(table->capacity) * kIdTableEntrySize);
}
}  // namespace

bool ResizeIdTable(IdTable* table, uint64_t n) {
  if (n == table->capacity) {
    Refill(table);
    return n == 0 || table->entries != nullptr;
  }
  platform::VirtualRelease(table->entries);
  *table = IdTable{};
  if (n == 0) return true;
  // The capacity is a 32-bit field.
  if (n > (uint64_t{1} << 31)) return false;
  const uint64_t capacity = std::bit_ceil(n);
  void* entries = platform::VirtualAllocCommit(capacity * kIdTableEntrySize);
  if (entries == nullptr) return false;
  const auto log2 = static_cast<uint32_t>(std::countr_zero(capacity));
  table->entries = entries;
  table->capacity = static_cast<uint32_t>(capacity);
  table->mask = static_cast<uint32_t>(capacity - 1);
  table->log2 = log2;
  table->log2x2 = 2 * log2;
  Refill(table);
  return true;
}
