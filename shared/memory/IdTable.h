#pragma once
// Tables of 64-byte entries indexed by an id's low bits: the evaluation
// caches that material features build. An empty entry is all ones.
#include <cstdint>

inline constexpr uint32_t kIdTableEntrySize = 64;

struct IdTable {
  void* entries = nullptr;
  uint32_t capacity = 0;  // a power of two, or 0
  uint32_t mask = 0;      // capacity - 1
  uint32_t log2 = 0;
  uint32_t log2x2 = 0;
};

// Sizes the table to the smallest power of two >= n entries and marks every
// entry empty; the same n again only refills. n == 0 releases the entries.
// Returns false when the memory was refused or n is above 2^31 (the table
// is then empty).
bool ResizeIdTable(IdTable* table, uint64_t n);
